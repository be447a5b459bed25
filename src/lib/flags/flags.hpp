#pragma once
// A command-line flag parser. Modules declare flags on the process-wide parser while they initialise,
// each bound to a variable they own; one parse step later fills the variables or ends the process
// with help, a manual page, completion output or an error line.
//
//   flags::CommandLine().Flag("config", "Configuration file").Short('c').Default("/etc/app.yaml").StringVar(&path);
//   flags::SetProcessArguments(argc, argv);
//   flags::ParseOrExit();

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace corvane::flags {

// What a flag's value is: text, a truth value set by the flag's presence, a duration such as "1.5s",
// or a signed 64-bit integer.
enum class Kind { kText, kTruth, kDuration, kInteger };

// One declared flag. Declaration methods chain; the *Var methods bind the variable that the parse step
// fills and fix the kind. Until a variable is bound, a flag is a truth value that no variable records.
class FlagClause {
 public:
  FlagClause(std::string name, std::string help);

  // The one-letter short form, as in -c.
  FlagClause& Short(char letter);
  // Text parsed as if given when the flag is not on the command line; also the usage placeholder.
  FlagClause& Default(std::string text);
  // Leaves the flag out of the usage text, the manual page and completion candidates.
  FlagClause& Hidden();

  // A text flag: the value is taken unchanged.
  void StringVar(std::string* target);
  // A truth value: on by --name, off by --no-name; it takes no value.
  void BoolVar(bool* target);
  // A duration in the form "300ms", "1.5h" or "2h45m"; a lone 0 needs no unit.
  void DurationVar(Duration* target);
  // A decimal number, fraction and exponent allowed, truncated toward zero.
  void Int64Var(std::int64_t* target);

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& help() const noexcept { return help_; }
  // The short letter, or '\0' when the flag has none.
  [[nodiscard]] char short_letter() const noexcept { return short_; }
  [[nodiscard]] const std::optional<std::string>& default_text() const noexcept { return default_; }
  [[nodiscard]] bool hidden() const noexcept { return hidden_; }
  [[nodiscard]] Kind kind() const noexcept;
  [[nodiscard]] bool takes_value() const noexcept { return kind() != Kind::kTruth; }

  // Parses `text` by the flag's kind and stores it in the bound variable; a parse failure leaves the
  // variable untouched and returns the value parser's error.
  MaybeError SetValue(std::string_view text) const;
  // Stores a truth value; does nothing for flags of other kinds.
  void SetTruth(bool on) const;

 private:
  std::string name_;
  std::string help_;
  char short_ = '\0';
  std::optional<std::string> default_;
  bool hidden_ = false;
  std::variant<bool*, std::string*, Duration*, std::int64_t*> target_{static_cast<bool*>(nullptr)};
};

// What a parse decided. When `exit` is set, the caller writes `out` to standard output and `err` to
// standard error and ends the process with `status`; otherwise the bound variables hold their values.
struct ParseOutcome {
  bool exit = false;
  int status = 0;
  std::string out{};
  std::string err{};

  friend bool operator==(const ParseOutcome&, const ParseOutcome&) = default;
};

// An ordered set of flags and the parse step over them. Comes with the built-in flags help, help-long,
// help-man, completion-bash, completion-script-bash and completion-script-zsh declared in that order.
class Parser {
 public:
  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Declares a flag after those already declared; the usage text keeps declaration order.
  FlagClause& Flag(std::string name, std::string help);
  // The flag with this long name, or nullptr.
  [[nodiscard]] FlagClause* GetFlag(std::string_view name);

  // Runs the parse step over `args` (the arguments after the program path) without touching the
  // process: `program_name` heads the usage and error lines, `output_width` is the column count that
  // help texts are wrapped to.
  [[nodiscard]] ParseOutcome Parse(std::string_view program_name, const std::vector<std::string>& args,
                                   int output_width) const;

  // The declared flags, built-in ones first, in declaration order.
  [[nodiscard]] const std::deque<FlagClause>& flags() const noexcept { return flags_; }

 private:
  std::deque<FlagClause> flags_;  // a deque keeps references valid while more flags are declared
};

// The process-wide parser that every module declares its flags on.
Parser& CommandLine();

// Keeps the process's arguments for ParseOrExit; `main` calls it once.
void SetProcessArguments(int argc, const char* const* argv);

// Parses the kept arguments with the process-wide parser. Returns when the command line is good;
// otherwise writes help, completion output or the error line and ends the process (0 after help and
// completion output, 1 after an error).
void ParseOrExit();

}  // namespace corvane::flags
