#pragma once
// The process-wide levelled logger. Every module logs through the free functions below; the level is
// checked first (atomically, without the lock) so a line that is not written costs no formatting.
//
//   logger::Infof("Server is running on {}", address);          // formatted
//   logger::LogValues(Level::kError, "Failed to unpack config: ", err);  // value log: Sprint-style join

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

namespace corvane::logger {

enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// One line to be written.
struct Entry {
  Level level = Level::kInfo;
  std::string message;
  std::chrono::system_clock::time_point time;
  std::optional<std::source_location> caller;  // set only while caller reporting is on
};

// Turns an entry into the bytes of one line. Called under the logger's mutex.
class Layout {
 public:
  virtual ~Layout() = default;
  virtual std::string Format(const Entry& entry) = 0;
};

// Where lines go. Called under the logger's mutex, once per line, with the whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual MaybeError Write(std::string_view line) = 0;
};

class Logger {
 public:
  Logger();

  [[nodiscard]] bool Enabled(Level level) const noexcept {
    return static_cast<std::uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] Level GetLevel() const noexcept { return static_cast<Level>(level_.load()); }
  void SetLevel(Level level) noexcept { level_.store(static_cast<std::uint32_t>(level)); }
  void SetLayout(std::unique_ptr<Layout> layout);
  void SetOutput(std::unique_ptr<Writer> output);
  void SetReportCaller(bool on);

  // Writes one line if `level` is enabled; `where` is used only while caller reporting is on.
  void Log(Level level, std::string message, const std::source_location& where);

 private:
  std::atomic<std::uint32_t> level_;
  std::mutex mu_;
  std::unique_ptr<Layout> layout_;
  std::unique_ptr<Writer> output_;
  bool report_caller_ = false;
};

// The one process-wide instance.
Logger& Default();

// Installs the bootstrap configuration: level info, key=value lines on standard error.
void InitDefaultLog();

// With a writer: caller reporting on, file layout, the writer as the only output. Then sets the level
// from `level` ("info", "warn", "debug", any case); any other text selects warning and says so in the log.
void Init(std::unique_ptr<Writer> writer, std::string_view level);

// A format string that remembers where the logging statement stands.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : format(text), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

template <typename... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

template <typename... Args>
void Logf(Level level, Format<Args...> f, Args&&... args) {
  if (!Default().Enabled(level)) return;
  Default().Log(level, fmt::format(f.format, std::forward<Args>(args)...), f.location);
}

template <typename... Args>
void Errorf(Format<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kError, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(Format<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kWarning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(Format<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kInfo, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(Format<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kDebug, f, std::forward<Args>(args)...);
}
// Flushes the C streams and ends the process with status 1 at once, running no destructors.
[[noreturn]] void ExitAfterFatal();
// A line at fatal level, then the end of the process (ExitAfterFatal): for a fault no input can cause.
template <typename... Args>
[[noreturn]] void Fatalf(Format<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kFatal, f, std::forward<Args>(args)...);
  ExitAfterFatal();
}
// Print: a formatted line at info level.
template <typename... Args>
void Printf(Format<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kInfo, f, std::forward<Args>(args)...);
}

// The first value of a value log: a text that remembers where the logging statement stands.
struct TextAt {
  TextAt(const char* s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), location(where) {}
  TextAt(std::string_view s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), location(where) {}
  TextAt(const std::string& s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), location(where) {}
  std::string_view text;
  std::source_location location;
};

namespace detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Joins values as Go's Sprint does: a blank between two neighbours only where neither is a text.
template <typename Prev, typename Next, typename... Rest>
void AppendValues(std::string& out, const Next& next, const Rest&... rest) {
  if constexpr (!kIsText<Prev> && !kIsText<Next>) out += ' ';
  fmt::format_to(std::back_inserter(out), "{}", next);
  if constexpr (sizeof...(Rest) > 0) AppendValues<Next>(out, rest...);
}
}  // namespace detail

template <typename... Values>
void LogValues(Level level, TextAt first, const Values&... rest) {
  if (!Default().Enabled(level)) return;
  std::string message(first.text);
  if constexpr (sizeof...(Values) > 0) detail::AppendValues<std::string_view>(message, rest...);
  Default().Log(level, std::move(message), first.location);
}

// Writes the formatted text to standard output as it stands (no newline added), then logs it at info level.
// The log line names this statement's location, inside the logger, as the caller.
void LogOutputText(std::string_view text);

template <typename... Args>
void LogOutput(fmt::format_string<Args...> f, Args&&... args) {
  LogOutputText(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace corvane::logger
