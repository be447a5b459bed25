#pragma once
// Small file helpers for the log-file tests, beside the shared temporary directory.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace corvane::logger::testing {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits of a file or directory, or -1 when it cannot be looked up.
inline int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace corvane::logger::testing
