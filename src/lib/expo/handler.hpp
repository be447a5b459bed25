#pragma once
// The answer to a request on the metrics path, computed afresh for every request.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/expo/gather.hpp"

namespace corvane::expo {

// A complete HTTP answer: status code, headers in order and body.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Gathers `gatherer` and answers with the exposition in the format that `accept_first_line` (the first
// Accept header line, empty when absent) negotiates, gzip-compressed when `accept_encoding_lines` (every
// Accept-Encoding line, in order) prefer it. When the gather recorded errors, the answer is 500 with
// the error text and no exposition.
Answer ServeMetrics(const Gatherer& gatherer, std::string_view accept_first_line,
                    const std::vector<std::string_view>& accept_encoding_lines);

}  // namespace corvane::expo
