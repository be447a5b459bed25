#pragma once
// The first step of a parse: reading the command line's syntax into the flags it names.

#include <deque>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "lib/flags/flags.hpp"

namespace corvane::flags {

// One flag as the command line gave it.
struct Element {
  const FlagClause* flag = nullptr;
  std::string value;  // flags that take a value
  bool on = true;     // truth flags: false for the --no-name form
};

// The flags read, in command-line order, and the problem that ended the reading early, if any.
struct Reading {
  std::vector<Element> elements;
  MaybeError error;
};

// Reads `args` from left to right: long and short flags with their values, "--no-name" for truth
// values, "@file" expansion and "--". Stops at the first unknown flag, value flag without its value,
// plain argument or unusable argument file.
Reading ReadArguments(const std::deque<FlagClause>& flags, std::vector<std::string> args);

}  // namespace corvane::flags
