/*
 * Declares a program's flags and turns its arguments into flag values, or into an outcome that
 * makes the program print something and exit. A parse checks the declarations, has ReadArguments
 * turn the arguments into elements, applies defaults and then the given values, and last decides
 * between output, error and success. Elements point at the clauses in flags_ and are matched by
 * address, so the deque must not change during a parse.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "lib/flags/completion.hpp"
#include "lib/flags/flags.hpp"
#include "lib/flags/help.hpp"
#include "lib/flags/reader.hpp"

namespace corvane::flags {
namespace {

// The built-in flags, by their place in every parser's declaration order.
enum Builtin : std::size_t { kHelp, kHelpLong, kHelpMan, kCompletionBash, kCompletionScriptBash, kCompletionScriptZsh };

ParseOutcome Fail(std::string_view program, const Error& error) {
  return ParseOutcome{.exit = true, .status = 1, .err = fmt::format("{}: error: {}, try --help\n", program, error)};
}

ParseOutcome Print(std::string out) { return ParseOutcome{.exit = true, .status = 0, .out = std::move(out)}; }

// Gives every flag that the command line did not name its default, parsed as if it had been given.
MaybeError SetDefaults(const std::deque<FlagClause>& flags, const std::vector<Element>& elements) {
  for (const auto& flag : flags) {
    const bool given = std::any_of(elements.begin(), elements.end(), [&](const Element& e) { return e.flag == &flag; });
    // A flag without default text keeps whatever it held. A bad default goes unnoticed when the
    // command line names the flag.
    if (given || !flag.default_text()) continue;
    if (auto error = flag.SetValue(*flag.default_text())) return error;
  }
  return std::nullopt;
}

// Sets the flags in the order given; the first repeated flag or bad value ends the step.
MaybeError SetGiven(const std::vector<Element>& elements) {
  // Keyed by clause, not by spelling, so --name, --no-name and the short letter of one flag count
  // as repeats of each other.
  std::set<const FlagClause*> seen;
  for (const auto& element : elements) {
    if (!seen.insert(element.flag).second) {
      return Error(fmt::format("flag '{}' cannot be repeated", element.flag->name()));
    }
    if (!element.flag->takes_value()) {
      element.flag->SetTruth(element.on);
    } else if (auto error = element.flag->SetValue(element.value)) {
      return error;
    }
  }
  return std::nullopt;
}

// Two flags with one name or one letter would make the command line ambiguous.
MaybeError CheckDeclarations(const std::deque<FlagClause>& flags) {
  std::set<std::string_view> names;
  std::set<char> letters;
  for (const auto& flag : flags) {
    if (!names.insert(flag.name()).second) return Error(fmt::format("duplicate long flag --{}", flag.name()));
    // The null letter marks a flag without a short form, so any number of flags may have it.
    if (flag.short_letter() != '\0' && !letters.insert(flag.short_letter()).second) {
      return Error(fmt::format("duplicate short flag -{}", flag.short_letter()));
    }
  }
  return std::nullopt;
}

std::vector<std::string> WithoutCompletionFlag(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::copy_if(args.begin(), args.end(), std::back_inserter(words),
               [](const std::string& arg) { return arg != "--completion-bash"; });
  return words;
}

}  // namespace

// The calls must keep the order of Builtin, since Parse finds these flags by index:
// flags_[kHelpMan] is the third one declared here.
Parser::Parser() {
  Flag("help", "Show context-sensitive help (also try --help-long and --help-man).");
  Flag("help-long", "Generate long help.").Hidden();
  Flag("help-man", "Generate a man page.").Hidden();
  Flag("completion-bash", "Output possible completions for the given args.").Hidden();
  Flag("completion-script-bash", "Generate completion script for bash.").Hidden();
  Flag("completion-script-zsh", "Generate completion script for ZSH.").Hidden();
}

// Growing a deque at its end leaves references to earlier clauses valid, so a caller may keep the
// result while declaring more flags.
FlagClause& Parser::Flag(std::string name, std::string help) {
  return flags_.emplace_back(std::move(name), std::move(help));
}

FlagClause* Parser::GetFlag(std::string_view name) {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const FlagClause& flag) { return flag.name() == name; });
  return it == flags_.end() ? nullptr : &*it;
}

ParseOutcome Parser::Parse(std::string_view program_name, const std::vector<std::string>& args,
                           int output_width) const {
  // Checked here and not in Flag, because a clause can still be changed through the reference that
  // Flag returns.
  if (auto error = CheckDeclarations(flags_)) return Fail(program_name, *error);

  const Reading reading = ReadArguments(flags_, args);
  const auto& elements = reading.elements;
  auto requested = [&](Builtin builtin) {
    return std::any_of(elements.begin(), elements.end(),
                       [&](const Element& e) { return e.flag == &flags_[builtin] && e.on; });
  };

  // With --help on, defaults are skipped, so a bad default cannot keep the user from the usage
  // text.
  if (!requested(kHelp)) {
    if (auto error = SetDefaults(flags_, elements)) return Fail(program_name, *error);
  }
  // The error is held until the output flags and --help have had their turn. Flags set before the
  // failing one keep their new values.
  const MaybeError set_error = SetGiven(elements);

  // The output flags run before any error is reported, completion before all of them.
  if (requested(kCompletionBash)) {
    std::string out;
    for (const auto& candidate : CompletionCandidates(flags_, WithoutCompletionFlag(args))) out += candidate + "\n";
    return Print(std::move(out));
  }
  // The first output flag in command-line order wins. Elements read before a syntax error still
  // count: if bogus is undeclared, "--help-long --bogus" prints the long help, while "--bogus
  // --help-long" fails, as reading stopped at the first.
  for (const auto& element : elements) {
    if (!element.on) continue;
    if (element.flag == &flags_[kHelpLong]) return Print(Usage(program_name, flags_, output_width));
    if (element.flag == &flags_[kHelpMan]) return Print(ManPage(program_name, flags_));
    if (element.flag == &flags_[kCompletionScriptBash]) return Print(BashCompletionScript(program_name));
    if (element.flag == &flags_[kCompletionScriptZsh]) return Print(ZshCompletionScript(program_name));
  }

  // A syntax error outranks --help, which in turn outranks a bad or repeated value.
  if (reading.error) return Fail(program_name, *reading.error);
  if (requested(kHelp)) {
    return ParseOutcome{.exit = true, .status = 0, .err = Usage(program_name, flags_, output_width)};
  }
  if (set_error) return Fail(program_name, *set_error);
  return ParseOutcome{};
}

}  // namespace corvane::flags
