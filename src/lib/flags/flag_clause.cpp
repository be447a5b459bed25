/*
 * Describes one flag and stores values into the variable bound to it. The type of pointer held in
 * the target variant is the flag's kind: the *Var methods choose it, kind() reads it back, and
 * SetValue picks the value parser by it. The flag does not own the variable, which must therefore
 * outlive every parse that writes to it.
 */
#include <utility>

#include "common/overloaded.hpp"
#include "lib/flags/flags.hpp"
#include "lib/flags/values.hpp"

namespace corvane::flags {

FlagClause::FlagClause(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

FlagClause& FlagClause::Short(char letter) {
  short_ = letter;
  return *this;
}

FlagClause& FlagClause::Default(std::string text) {
  default_ = std::move(text);
  return *this;
}

FlagClause& FlagClause::Hidden() {
  hidden_ = true;
  return *this;
}

// Each of these replaces an earlier binding, and with it the kind. A null target still fixes the
// kind.
void FlagClause::StringVar(std::string* target) { target_ = target; }
void FlagClause::BoolVar(bool* target) { target_ = target; }
void FlagClause::DurationVar(Duration* target) { target_ = target; }
void FlagClause::Int64Var(std::int64_t* target) { target_ = target; }

Kind FlagClause::kind() const noexcept {
  return std::visit(Overloaded{
                        [](bool*) { return Kind::kTruth; },
                        [](std::string*) { return Kind::kText; },
                        [](Duration*) { return Kind::kDuration; },
                        [](std::int64_t*) { return Kind::kInteger; },
                    },
                    target_);
}

MaybeError FlagClause::SetValue(std::string_view text) const {
  // Stores a parsed value, or passes the parser's error on.
  auto store = [](auto* target, auto parsed) -> MaybeError {
    if (!parsed) return parsed.error();
    // Tested only after parsing, so bad text is an error even when no variable is bound.
    if (target != nullptr) *target = *parsed;
    return std::nullopt;
  };
  return std::visit(Overloaded{
                        [&](bool* target) { return store(target, ParseTruth(text)); },
                        [&](std::string* target) { return store(target, Result<std::string>(std::string(text))); },
                        [&](Duration* target) { return store(target, ParseDuration(text)); },
                        [&](std::int64_t* target) { return store(target, ParseInteger(text)); },
                    },
                    target_);
}

void FlagClause::SetTruth(bool on) const {
  // The first test fails for flags of other kinds, the second for a truth value without a
  // variable.
  if (auto* const* target = std::get_if<bool*>(&target_); target != nullptr && *target != nullptr) **target = on;
}

}  // namespace corvane::flags
