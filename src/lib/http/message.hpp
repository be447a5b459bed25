#pragma once
// The request and response that handlers see: plain values, independent of the HTTP library underneath.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // as sent: "GET", "HEAD", "POST", ...
  std::string target;     // request target as sent: path and query
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // after "?", undecoded; empty when none
  Headers headers;        // in arrival order; a repeated header appears once per line
  std::string body;

  // First value of a header (names compare without regard to case); empty when absent.
  [[nodiscard]] std::string_view Header(std::string_view name) const;
  // Every value of a header, in arrival order.
  [[nodiscard]] std::vector<std::string_view> HeaderValues(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every header of that name (case-insensitive) with one value.
  void SetHeader(std::string_view name, std::string value);
  void DeleteHeader(std::string_view name);
  [[nodiscard]] std::string_view Header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace corvane::http
