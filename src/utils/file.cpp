/*
 * Wraps a POSIX file descriptor in an owning object and reads whole files up to a size limit.
 * `ReadFile` opens an `InputFile` and drains it, and the descriptor is closed on each way out by
 * the destructor. Failed system calls become errors that name the operation, the path and the
 * system's text.
 */
#include "utils/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::utils {
namespace {

Error SystemError(std::string_view operation, const std::string& path, int error) {
  return Error(fmt::format("{} {}: {}", operation, path, std::strerror(error)));
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

Result<InputFile> InputFile::Open(const std::string& path) {
  int fd = -1;
  do {
    // Retried when a signal interrupts the call; O_CLOEXEC keeps the descriptor out of programs
    // started by exec.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  return InputFile(fd, path);
}

// Leaving -1 behind makes the moved-from object's destructor skip the close, so the descriptor has
// one owner.
InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> InputFile::ReadAll(std::size_t limit) {
  std::string content;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    // One byte beyond the limit tells a file of exactly `limit` bytes from a larger one.
    const std::size_t want = std::min(buffer.size(), limit - content.size() + 1);
    const ssize_t n = ::read(fd_, buffer.data(), want);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path_, errno);
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
    // With a limit of 10, an 11-byte file can yield 11 bytes and fails here; a 10-byte file
    // passes, and the next read asks for 1 byte and gets 0.
    if (content.size() > limit) return Error(fmt::format("read {}: larger than {} bytes", path_, limit));
  }
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  auto file = InputFile::Open(path);
  if (!file.ok()) return file.error();
  return file->ReadAll(limit);
}

}  // namespace corvane::utils
