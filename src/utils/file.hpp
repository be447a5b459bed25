#pragma once
// Reading files: whether one can be looked at, and its whole content.

#include <cstddef>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace corvane::utils {

// Yes exactly when the file's status can be read (stat succeeds): a path that cannot be looked at, for
// whatever reason, counts as absent.
bool FileExists(const std::string& path);

// A file open for reading; the descriptor is closed when the object goes. Move-only.
class InputFile {
 public:
  // Errors read "open PATH: <system error text>".
  static Result<InputFile> Open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads from the current position to the end, but no more than `limit` bytes. Errors read
  // "read PATH: <system error text>", or "read PATH: larger than LIMIT bytes" for more content.
  Result<std::string> ReadAll(std::size_t limit);

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The whole content of a file of at most `limit` bytes: Open, then ReadAll.
Result<std::string> ReadFile(const std::string& path, std::size_t limit);

}  // namespace corvane::utils
