#pragma once
// The request target of an HTTP request line, in origin form ("/path?query") or absolute form
// ("http://host/path?query"), taken apart for routing.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::http {

struct Target {
  std::string path;       // percent-decoded; "/" for an absolute form without a path
  std::string raw_query;  // after the first "?", undecoded; empty when none
};

// Empty when the path holds a malformed percent escape.
std::optional<Target> DecodeTarget(std::string_view target);

}  // namespace corvane::http
