#include "logger/output.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace corvane::logger {
namespace {

struct LevelWords {
  std::string_view name;
  std::string_view file_word;
  std::string_view short_word;
  int colour;
};

constexpr std::array<LevelWords, 7> kLevels{{
    {"panic", "PANIC", "PANI", 31},
    {"fatal", "FATAL", "FATA", 31},
    {"error", "ERROR", "ERRO", 31},
    {"warning", "WARNING", "WARN", 33},
    {"info", "INFO", "INFO", 36},
    {"debug", "DEBUG", "DEBU", 37},
    {"trace", "TRACE", "TRAC", 37},
}};

const LevelWords& WordsOf(Level level) {
  auto index = static_cast<std::size_t>(level);
  return kLevels[index < kLevels.size() ? index : kLevels.size() - 1];
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when the bytes there are not valid UTF-8.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Whether a code point outside ASCII prints as itself: not a control, format, separator (other than
// U+0020) or private-use character, nor unassigned in the ranges that matter for log text.
bool IsPrintableNonAscii(char32_t cp) {
  if (cp < 0xA0) return false;                                  // C1 controls
  if (cp == 0xAD) return false;                                 // soft hyphen (format)
  if (cp >= 0x2000 && cp <= 0x200F) return false;              // spaces and directional marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;              // separators and embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;              // invisible operators
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;              // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;              // interlinear annotations
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xF0000) return false;                             // supplementary private use
  return true;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(s, i, cp);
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
  for (unsigned char c : value) bare = bare && IsBareChar(c);
  if (bare) return std::string(value);

  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(value, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x80 || IsPrintableNonAscii(cp)) {
          out.append(value.substr(i, len));
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatRfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  auto secs = floor<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

BootstrapLayout::BootstrapLayout() : BootstrapLayout([] { return isatty(STDERR_FILENO) == 1; }) {}

BootstrapLayout::BootstrapLayout(TerminalCheck is_terminal) : is_terminal_(std::move(is_terminal)) {}

std::string BootstrapLayout::Format(const Entry& entry) {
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
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace corvane::logger
