/*
 * Creates a uniquely named directory, reads and writes files below it, and deletes the tree on
 * destruction.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The iterator enters a directory only when it advances, after the body has given the owner
  // access to it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
  auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the path is returned.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(path_ / name); }

bool RunningAsRoot() { return ::geteuid() == 0; }

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane::testing
