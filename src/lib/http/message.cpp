/*
 * Finds and edits headers by a linear scan in list order, comparing names without regard to case.
 */
#include "lib/http/message.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace corvane::http {

// The view points into `headers`, so it holds only while they are unchanged. An absent header and
// an empty value look alike.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) values.emplace_back(value);
  }
  return values;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // `name` is read again after this removal, so it must not point into these headers.
  DeleteHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::DeleteHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

}  // namespace corvane::http
