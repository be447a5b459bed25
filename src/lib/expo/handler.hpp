#pragma once
// The answer to a request on the metrics path, computed afresh for every request.

#include <chrono>
#include <optional>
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

// Gathers `gatherer` within `context` and answers with the exposition in the format that
// `accept_first_line` (the first Accept header line, empty when absent) negotiates, gzip-compressed when
// `accept_encoding_lines` (every Accept-Encoding line, in order) prefer it. When the gather recorded
// errors, the answer is 500 with the error text and no exposition.
Answer ServeMetrics(const Gatherer& gatherer, std::string_view accept_first_line,
                    const std::vector<std::string_view>& accept_encoding_lines, const GatherContext& context = {});

// The request header in which Prometheus sends its scrape time-out, in seconds ("10", "2.5").
inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// How long a scrape may wait for its sources, given the value of kScrapeTimeoutHeader: half a second less
// than the time-out, or half of it when that is under a second, which leaves time to encode and send the
// answer. None (no bound) for a value that is empty or is not a number of seconds above 0 and up to a day.
std::optional<std::chrono::nanoseconds> ScrapeWaitLimit(std::string_view timeout_seconds);

// The gather context of a request received at `now` whose kScrapeTimeoutHeader holds `timeout_seconds`
// (empty when absent): its deadline is `now` plus ScrapeWaitLimit, or none.
GatherContext ScrapeContext(std::string_view timeout_seconds,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace corvane::expo
