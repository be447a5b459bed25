#pragma once
// Shell completion: scripts that ask the program for candidates through --completion-bash, and the
// candidates it answers with.

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/flags/flags.hpp"

namespace corvane::flags {

// A bash script that registers completion for `program`: it runs the program with --completion-bash
// and the words typed so far, and falls back to file names when there are no candidates.
std::string BashCompletionScript(std::string_view program);

// The same for zsh, to be sourced in an interactive shell.
std::string ZshCompletionScript(std::string_view program);

// Candidates for the last of `words` (the word being typed; the others precede it): the long forms of
// the visible flags that begin with it and were not given before. None while a flag's value is typed
// as a word of its own, nor for a word that is not a flag.
std::vector<std::string> CompletionCandidates(const std::deque<FlagClause>& flags,
                                              const std::vector<std::string>& words);

}  // namespace corvane::flags
