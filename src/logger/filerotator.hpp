#pragma once
// The log file writer of the file phase: appends each line to one file and rotates it by size and age,
// keeping the current file and four numbered older ones (path.1 newest to path.4 oldest).

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "logger/logger.hpp"

namespace corvane::logger {
namespace detail {

// Owns one open file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int Get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing.
  int Release() noexcept;

  // Closes the descriptor and returns close's errno, 0 on success. The descriptor is released either way,
  // since Linux frees it even when close reports an error.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace detail

// Rotating log file. Not thread-safe: the process-wide logger calls it under its own mutex.
class FileRotator final : public Writer {
 public:
  // Number of files kept, the current one included.
  static constexpr int kKeepFiles = 5;

  // Holds no file until the first Write and creates no directory; NewFileRotator does that.
  FileRotator(std::string path, std::int64_t max_size, Duration max_age);

  // Writes one whole line, opening the file first if none is held and rotating it first when it is larger
  // than the size limit or older than the age limit. Errors read "<op> <path>: <reason>"; the failed line is
  // not retried. After a rotation fails no file is held, and the next line reopens the log path.
  MaybeError Write(std::string_view line) override;

  // Closes the current file if one is held; a later Write opens it again.
  MaybeError Close();

 private:
  // Wall-clock start of a file found on disk: its modification time.
  struct WallTime {
    timespec when;
  };
  // The moment the current file's age counts from: monotonic when this process started the file.
  using StartTime = std::variant<std::chrono::steady_clock::time_point, WallTime>;

  [[nodiscard]] std::string getLogPath(int n) const;
  MaybeError setupCurrent();
  [[nodiscard]] bool shouldRotate() const;
  MaybeError rotate();
  MaybeError createCurrent();
  MaybeError writeAll(std::string_view line);
  [[nodiscard]] Duration age() const;

  std::string basePath_;
  std::int64_t maxSize_;
  Duration maxAge_;
  detail::UniqueFd current_;
  std::int64_t size_ = 0;  // bytes in the current file: size at opening plus what this process wrote
  StartTime startTime_;
};

// Builds a rotator for `path`. Creates the file's directory (and missing parents, mode 0755) when it does
// not exist; opens no file. Never fails: a directory that could not be made shows up as failed writes.
std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_size, Duration max_age);

}  // namespace corvane::logger
