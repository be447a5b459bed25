#pragma once
// The texts that describe a parser's flags: the usage text and the manual page.

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/flags/flags.hpp"

namespace corvane::flags {

// What stands for a flag's value after "=": the default (quoted for text flags), else the long name in
// capitals; empty for truth values, which take no value.
std::string Placeholder(const FlagClause& flag);

// Splits `text` at blanks into lines of at most `width` characters; a word longer than that gets a line
// of its own. Always at least one line.
std::vector<std::string> WrapWords(std::string_view text, int width);

// The usage line and one entry per visible flag, help texts wrapped to fit `width` columns.
std::string Usage(std::string_view program, const std::deque<FlagClause>& flags, int width);

// A manual page in the troff man-macro format: NAME, SYNOPSIS, an empty DESCRIPTION and OPTIONS.
std::string ManPage(std::string_view program, const std::deque<FlagClause>& flags);

}  // namespace corvane::flags
