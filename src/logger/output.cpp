/*
 * Turns log entries into lines of text and writes them to standard error. Both layouts take their
 * level words from one table; the bootstrap layout picks between a plain and a coloured form,
 * while the file layout adds the time and, when present, the caller. The writer returns a failure
 * to its caller instead of logging it.
 */
#include "logger/output.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/text.hpp"

namespace corvane::logger {
namespace {

struct LevelWords {
  std::string_view name;
  std::string_view file_word;
  std::string_view short_word;
  int colour;
};

// Indexed by the numeric value of Level, so the rows must keep the enum's order.
constexpr std::array<LevelWords, 7> kLevels{{
    {"panic", "PANIC", "PANI", 31},
    {"fatal", "FATAL", "FATA", 31},
    {"error", "ERROR", "ERRO", 31},
    {"warning", "WARNING", "WARN", 33},
    {"info", "INFO", "INFO", 36},
    {"debug", "DEBUG", "DEBU", 37},
    {"trace", "TRACE", "TRAC", 37},
}};

// A value outside the enum gets the last row: 9 is read as index 6, trace.
const LevelWords& WordsOf(Level level) {
  auto index = static_cast<std::size_t>(level);
  return kLevels[index < kLevels.size() ? index : kLevels.size() - 1];
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = DecodeUtf8(s.substr(i)).length;
    // A length of 0 marks a byte that does not decode; it counts as one character and moves on by
    // one byte, or the loop would never end.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

std::string FormatPlain(const Entry& entry) {
  std::string line = "level=";
  line += WordsOf(entry.level).name;
  if (!entry.message.empty()) {
    line += " msg=";
    line += FormatValue(entry.message);
  }
  line += '\n';
  return line;
}

std::string FormatColoured(const Entry& entry) {
  const auto& words = WordsOf(entry.level);
  std::string message = entry.message;
  if (!message.empty() && message.back() == '\n') message.pop_back();
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m ", words.colour, words.short_word);
  line += message;
  // Pads short messages only: one of 7 code points gets 37 blanks, one of 44 or more gets none.
  for (std::size_t n = CodePoints(message); n < 44; ++n) line += ' ';
  line += " \n";
  return line;
}

}  // namespace

std::string_view LevelName(Level level) { return WordsOf(level).name; }
std::string_view LevelFileWord(Level level) { return WordsOf(level).file_word; }
std::string_view LevelShortWord(Level level) { return WordsOf(level).short_word; }

std::string FormatValue(std::string_view value) {
  bool bare = true;
  // An empty value stays bare, as no character fails the test. "a/b" is returned as is, "a b" goes
  // through quoting.
  for (unsigned char c : value) bare = bare && IsBareChar(c);
  return bare ? std::string(value) : QuoteLogValue(value);
}

std::string FormatRfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  // floor, not a truncating cast, keeps the fraction non-negative before 1970: -0.25 s becomes
  // second -1 plus 750000000 ns.
  auto secs = floor<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Nine digits keep the leading zeros: 50 ms gives "050000000", trimmed to "05". As nanos is
    // not 0, the trimming stops at a non-zero digit.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // gives "-03:30".
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

BootstrapLayout::BootstrapLayout() : BootstrapLayout([] { return isatty(STDERR_FILENO) == 1; }) {}

BootstrapLayout::BootstrapLayout(TerminalCheck is_terminal) : is_terminal_(std::move(is_terminal)) {}

std::string BootstrapLayout::Format(const Entry& entry) {
  // The answer is kept in colored_ without a lock of its own, relying on the logger's mutex around
  // Format.
  if (colored_ < 0) colored_ = is_terminal_() ? 1 : 0;
  return colored_ == 1 ? FormatColoured(entry) : FormatPlain(entry);
}

std::string FileLayout::Format(const Entry& entry) {
  std::string line = "[";
  line += LevelFileWord(entry.level);
  line += "] ";
  line += FormatRfc3339(entry.time);
  line += "  ";
  if (entry.caller) line += fmt::format("[{}:{}]", entry.caller->file_name(), entry.caller->line());
  line += ":  ";
  line += entry.message;
  line += '\n';
  return line;
}

MaybeError StderrWriter::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write /dev/stderr: ") + std::strerror(errno));
    }
    // write may accept only part of the line; the loop goes on with the rest.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace corvane::logger
