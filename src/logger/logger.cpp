/*
 * Holds the process-wide logger's state and switches its configuration. A line passes the level
 * check without the lock; then, under one mutex, the layout formats it and the writer takes it, so
 * lines reach the writer one at a time. The setters take the same mutex, so none can replace a
 * part while a line is using it.
 */
#include "logger/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "logger/output.hpp"

namespace corvane::logger {
namespace {

// Runs while Log holds the mutex, so it writes to the descriptor directly; logging from here would
// lock the same mutex again.
void ReportWriteFailure(const Error& error) {
  std::string report = fmt::format("Failed to write to log, {}\n", error.message());
  // Best effort: there is nowhere left to report a failing standard error.
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, report.data(), report.size());
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Logger::Logger()
    : level_(static_cast<std::uint32_t>(Level::kInfo)),
      layout_(std::make_unique<BootstrapLayout>()),
      output_(std::make_unique<StderrWriter>()) {}

void Logger::SetLayout(std::unique_ptr<Layout> layout) {
  std::lock_guard lock(mu_);
  layout_ = std::move(layout);
}

void Logger::SetOutput(std::unique_ptr<Writer> output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  report_caller_ = on;
}

void Logger::Log(Level level, std::string message, const std::source_location& where) {
  if (!Enabled(level)) return;
  Entry entry{level, std::move(message), std::chrono::system_clock::now(), std::nullopt};
  std::lock_guard lock(mu_);
  if (report_caller_) entry.caller = where;
  MaybeError failure = output_->Write(layout_->Format(entry));
  if (failure) ReportWriteFailure(*failure);
}

Logger& Default() {
  // Never destroyed: background threads may still log while the process ends.
  static Logger* instance = new Logger();
  return *instance;
}

void Init(std::unique_ptr<Writer> writer, std::string_view level) {
  Logger& log = Default();
  if (writer) {
    log.SetReportCaller(true);
    // The layout changes before the output, so the new writer never receives a line in the old
    // layout.
    log.SetLayout(std::make_unique<FileLayout>());
    log.SetOutput(std::move(writer));
  }
  std::string text = ToLower(level);
  if (text == "info") {
    log.SetLevel(Level::kInfo);
  } else if (text == "warn") {
    log.SetLevel(Level::kWarning);
  } else if (text == "debug") {
    log.SetLevel(Level::kDebug);
  } else {
    // Set before the two warnings below, so they pass the level check. "error" and "trace" also
    // end up here.
    log.SetLevel(Level::kWarning);
    Warnf("unknown log level: {}, use default level: warn", text);
    Warnf("support level is [debug,info,warn]");
  }
}

void InitDefaultLog() {
  Init(nullptr, "info");
  Default().SetLayout(std::make_unique<BootstrapLayout>());
}

void ExitAfterFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

void LogOutputText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed first, so the text is out before its log line is written.
  std::fflush(stdout);
  Printf("{}", text);
}

}  // namespace corvane::logger
