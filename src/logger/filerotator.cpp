/*
 * Appends lines to a log file and moves it aside once it has grown too large or too old. Write
 * opens the file when none is held, asks shouldRotate, calls rotate if needed and then writes.
 * These steps share the descriptor, the byte count and the start time, which are set together when
 * a file is opened or created. Older files carry a number after the path, 1 being the newest.
 * After Close, or a rotation that failed past its close, the descriptor is empty and the next
 * Write opens the file again.
 */
#include "logger/filerotator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace corvane::logger {
namespace {

constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirectoryMode = 0755;

std::string Reason(int err) { return std::error_code(err, std::generic_category()).message(); }

Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, Reason(err)));
}

Error RenameError(std::string_view from, std::string_view to, int err) {
  return Error(fmt::format("rename {} {}: {}", from, to, Reason(err)));
}

// Everything before the last slash, lexically cleaned; "." when there is no slash.
std::string DirectoryOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept for the cleaning, so "/app.log" gives "/"; the loop drops it elsewhere, and
  // "/var/./log/app.log" gives "/var/log".
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// mkdir -p with fixed permission bits. Failures are left for the first open of the log file to report.
void MakeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  auto slash = dir.rfind('/');
  // Parents come first, since mkdir makes one level; the recursion ends at a path that exists or
  // has no parent left to name.
  if (slash != std::string::npos && slash > 0) MakeDirectories(dir.substr(0, slash));
  ::mkdir(dir.c_str(), kDirectoryMode);
}

// Wall-clock time since `then`, saturated at the ends of the Duration range for absurd modification times.
Duration SinceWall(const timespec& then) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  // Each step is checked for overflow. The nanosecond difference may be negative: from 8 s 900 ns
  // to 10 s 100 ns is 2,000,000,000 - 800 = 1,999,999,200.
  if (__builtin_sub_overflow(std::int64_t{now.tv_sec}, std::int64_t{then.tv_sec}, &seconds) ||
      __builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, std::int64_t{now.tv_nsec - then.tv_nsec}, &nanos)) {
    return now.tv_sec < then.tv_sec ? Duration::min() : Duration::max();
  }
  return Duration{nanos};
}

}  // namespace

namespace detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Release() noexcept { return std::exchange(fd_, -1); }

int UniqueFd::Close() noexcept {
  // Emptied before the close, so a failed close is not tried again on a number the system may have
  // given to another file.
  int fd = Release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace detail

FileRotator::FileRotator(std::string path, std::int64_t max_size, Duration max_age)
    : basePath_(std::move(path)), maxSize_(max_size), maxAge_(max_age) {}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_size, Duration max_age) {
  std::string dir = DirectoryOf(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirectories(dir);
  return std::make_unique<FileRotator>(std::move(path), max_size, max_age);
}

MaybeError FileRotator::Write(std::string_view line) {
  // Has to come first, because it sets the size and start time that shouldRotate reads.
  if (auto err = setupCurrent()) return err;
  // The limits are tested before the line is added, so the last line may carry a file past the
  // size limit. With a limit of 100 and 95 bytes used, a line of 20 is still written, and the next
  // Write rotates at 115.
  if (shouldRotate()) {
    if (auto err = rotate()) return err;
  }
  return writeAll(line);
}

MaybeError FileRotator::Close() {
  if (!current_) return std::nullopt;
  if (int err = current_.Close(); err != 0) return SystemError("close", basePath_, err);
  return std::nullopt;
}

std::string FileRotator::getLogPath(int n) const { return fmt::format("{}.{}", basePath_, n); }

MaybeError FileRotator::setupCurrent() {
  if (current_) return std::nullopt;
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return SystemError("stat", basePath_, errno);
    return createCurrent();
  }
  detail::UniqueFd fd(::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return SystemError("open", basePath_, errno);
  current_ = std::move(fd);
  // An existing file is continued, so its earlier bytes and its modification time count toward the
  // limits.
  size_ = st.st_size;
  startTime_ = WallTime{st.st_mtim};
  return std::nullopt;
}

bool FileRotator::shouldRotate() const { return size_ > maxSize_ || age() > maxAge_; }

Duration FileRotator::age() const {
  // A file created here is timed by the steady clock, which does not follow changes to the system
  // time; one found on disk has only its modification time to go by.
  if (const auto* started = std::get_if<std::chrono::steady_clock::time_point>(&startTime_)) {
    return std::chrono::steady_clock::now() - *started;
  }
  return SinceWall(std::get<WallTime>(startTime_).when);
}

MaybeError FileRotator::rotate() {
  // Once closed, the old descriptor is gone whatever happens next: a failure below leaves no file held,
  // so the next line reopens basePath through setupCurrent and, still over the limits, tries again.
  if (current_) {
    if (int err = current_.Close(); err != 0) return SystemError("close", basePath_, err);
  }
  // Runs from the highest number down so that a rename finds its target name free. If kKeepFiles
  // were 4, .3 would be removed, .2 become .3 and .1 become .2, leaving .1 for the current file.
  for (int n = kKeepFiles - 1; n >= 1; --n) {
    std::string name = getLogPath(n);
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) continue;
    if (n == kKeepFiles - 1) {
      if (std::remove(name.c_str()) != 0) return SystemError("remove", name, errno);
    } else if (std::string next = getLogPath(n + 1); std::rename(name.c_str(), next.c_str()) != 0) {
      return RenameError(name, next, errno);
    }
  }
  if (std::string first = getLogPath(1); std::rename(basePath_.c_str(), first.c_str()) != 0) {
    return RenameError(basePath_, first, errno);
  }
  return createCurrent();
}

MaybeError FileRotator::createCurrent() {
  detail::UniqueFd fd(::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (!fd) return SystemError("open", basePath_, errno);
  current_ = std::move(fd);
  size_ = 0;
  startTime_ = std::chrono::steady_clock::now();
  return std::nullopt;
}

MaybeError FileRotator::writeAll(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(current_.Get(), line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", basePath_, errno);
    // Without this, a write that takes nothing would be repeated without end.
    if (n == 0) return Error(fmt::format("write {}: no bytes written", basePath_));
    // Bytes that reached the file count even if a later part of the line fails.
    size_ += n;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace corvane::logger
