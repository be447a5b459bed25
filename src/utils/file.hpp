#pragma once
// Reading files: whether one can be looked at, and its whole content.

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

  // Reads from the current position to the end. Errors read "read PATH: <system error text>".
  Result<std::string> ReadAll();

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The whole content of a file: Open, then ReadAll.
Result<std::string> ReadFile(const std::string& path);

}  // namespace corvane::utils
