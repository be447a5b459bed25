/*
 * Writes the bash and zsh scripts that hook a program into completion, and works out the flags to
 * offer. The scripts run the program with --completion-bash and the words up to the cursor;
 * CompletionCandidates takes such a list, with the word being typed last. Each script holds the
 * program name in three forms: cleaned for the comment, reduced to a function name, and quoted as
 * a shell word.
 */
#include "lib/flags/completion.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"

namespace corvane::flags {
namespace {

// A shell word in single quotes, whatever the text holds.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The program name for a comment line: control characters could end the comment.
std::string CommentText(std::string_view program) {
  std::string text(program);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
  return text;
}

// A shell function name derived from the program name.
std::string FunctionName(std::string_view program) {
  std::string name = "_";
  for (char c : program) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Every byte other than an ASCII letter or digit turns into an underscore, so "my-app" gives
    // "_my_app_completion".
    name += word ? c : '_';
  }
  return name + "_completion";
}

// Whether `word` gives this flag in its long form: "--name" or "--name=..." for a value flag,
// "--name" or "--no-name" for a truth value. The "=" keeps "--config-dir" from counting as
// "--config".
bool Names(const FlagClause& flag, std::string_view word) {
  const std::string long_form = "--" + flag.name();
  if (word == long_form) return true;
  if (flag.takes_value()) return word.starts_with(long_form + "=");
  return word == "--no-" + flag.name();
}

bool NamesShort(const FlagClause& flag, std::string_view word) {
  return flag.short_letter() != '\0' && word.size() == 2 && word[0] == '-' && word[1] == flag.short_letter();
}

// Whether `word` is a value flag that takes the next word as its value.
bool AwaitsValue(const std::deque<FlagClause>& flags, std::string_view word) {
  return std::any_of(flags.begin(), flags.end(), [&](const FlagClause& flag) {
    return flag.takes_value() && (word == "--" + flag.name() || NamesShort(flag, word));
  });
}

}  // namespace

// Doubled braces are fmt's escape for single ones. The slice of COMP_WORDS skips the program and
// ends with the word at the cursor. Input comes from /dev/null and errors are dropped, so the
// program can neither read what the user types nor write over the prompt.
std::string BashCompletionScript(std::string_view program) {
  return fmt::format(R"(# bash completion for {program}; load with: source <({program} --completion-script-bash)
{function}() {{
  mapfile -t COMPREPLY < <("${{COMP_WORDS[0]}}" --completion-bash "${{COMP_WORDS[@]:1:COMP_CWORD}}" </dev/null 2>/dev/null)
}}
complete -o default -F {function} {quoted}
)",
                     fmt::arg("program", CommentText(program)), fmt::arg("function", FunctionName(program)),
                     fmt::arg("quoted", ShellQuote(program)));
}

// The (@f) flag splits the program's output at newlines, and the ":#" line removes empty entries.
// Without that, empty output could count as one candidate and the fallback to _files would not
// run.
std::string ZshCompletionScript(std::string_view program) {
  return fmt::format(R"(# zsh completion for {program}; load with: source <({program} --completion-script-zsh)
(( $+functions[compdef] )) || {{ autoload -Uz compinit && compinit; }}
{function}() {{
  local -a candidates
  candidates=("${{(@f)$("${{words[1]}}" --completion-bash "${{(@)words[2,CURRENT]}}" </dev/null 2>/dev/null)}}")
  candidates=(${{candidates:#}})
  if (( ${{#candidates}} )); then
    compadd -a candidates
  else
    _files
  fi
}}
compdef {function} {quoted}
)",
                     fmt::arg("program", CommentText(program)), fmt::arg("function", FunctionName(program)),
                     fmt::arg("quoted", ShellQuote(program)));
}

std::vector<std::string> CompletionCandidates(const std::deque<FlagClause>& flags,
                                              const std::vector<std::string>& words) {
  const std::string_view current = words.empty() ? std::string_view{} : std::string_view{words.back()};
  const std::vector<std::string> before(words.begin(), words.end() - (words.empty() ? 0 : 1));
  // With the words "--config" and "", the user is about to type the value, so no flags are offered
  // and the shell falls back to file names.
  if (current.empty() && !before.empty() && AwaitsValue(flags, before.back())) return {};
  if (!current.empty() && !current.starts_with('-')) return {};

  std::vector<std::string> candidates;
  for (const auto& flag : flags) {
    const std::string long_form = "--" + flag.name();
    // An empty word or a lone "-" matches every visible flag, while "-c" matches none, because
    // only long forms are compared.
    if (flag.hidden() || !long_form.starts_with(current)) continue;
    const bool given = std::any_of(before.begin(), before.end(), [&](const std::string& word) {
      return Names(flag, word) || NamesShort(flag, word);
    });
    if (!given) candidates.push_back(long_form);
  }
  return candidates;
}

}  // namespace corvane::flags
