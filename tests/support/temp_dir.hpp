#pragma once

#include <filesystem>
#include <string>

namespace corvane::testing {

// A fresh directory under the system's temporary directory, removed with everything in it at the end, even
// where a test took permissions away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The path of `name` below the directory.
  [[nodiscard]] std::string Path(const std::string& name) const { return (path_ / name).string(); }
  // Writes a file below the directory and returns its path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;
  [[nodiscard]] std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);

// Root reads and opens files whatever their mode: tests that take permissions away skip themselves then.
bool RunningAsRoot();

}  // namespace corvane::testing
