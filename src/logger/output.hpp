#pragma once
// Line layouts and the standard-error writer of the process-wide logger.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "logger/logger.hpp"

namespace corvane::logger {

// Bootstrap layout: `level=info msg="..."`, or, on a terminal, a coloured four-letter level word and the
// message padded to 44 code points. Whether standard error is a terminal is asked once, at the first line.
class BootstrapLayout final : public Layout {
 public:
  using TerminalCheck = std::function<bool()>;
  BootstrapLayout();
  explicit BootstrapLayout(TerminalCheck is_terminal);

  std::string Format(const Entry& entry) override;

 private:
  TerminalCheck is_terminal_;
  int colored_ = -1;  // -1: not asked yet
};

// File layout: "[LEVEL] 2024-05-06T10:11:12.5+08:00  [/path/file.cpp:42]:  message\n".
class FileLayout final : public Layout {
 public:
  std::string Format(const Entry& entry) override;
};

// Writes each line to standard error with one write call.
class StderrWriter final : public Writer {
 public:
  MaybeError Write(std::string_view line) override;
};

// The bootstrap layout's value rule: bare when made of [A-Za-z0-9-._/@^+] only, otherwise quoted and escaped.
std::string FormatValue(std::string_view value);

// RFC 3339 in the local zone with the fraction's trailing zeros removed; "Z" for a zero offset.
std::string FormatRfc3339(std::chrono::system_clock::time_point time);

std::string_view LevelName(Level level);       // "error"
std::string_view LevelFileWord(Level level);   // "ERROR"
std::string_view LevelShortWord(Level level);  // "ERRO"

}  // namespace corvane::logger
