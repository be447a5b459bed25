#pragma once
// Counting in log files, pages and expositions.

#include <cstddef>
#include <string>

namespace corvane::testing {

// How often `needle` occurs in `text`, without overlaps.
inline std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace corvane::testing
