/*
 * Turns one metrics request into a complete in-memory answer: gather, negotiate the format,
 * encode, then compress if the client prefers it. Nothing is sent from here, so a failed gather or
 * compression can still replace the whole answer with a 500. ScrapeContext supplies the gather's
 * deadline, which ScrapeWaitLimit works out from the scraper's time-out.
 */
#include "lib/expo/handler.hpp"

#include <charconv>
#include <cmath>

#include "lib/expo/encode.hpp"
#include "lib/expo/gzip.hpp"
#include "lib/expo/negotiate.hpp"

namespace corvane::expo {
namespace {

std::string ErrorText(const std::vector<Error>& errors) {
  // A single message stands alone; messages a and b give "2 error(s) occurred:" and then "* a" and
  // "* b" on lines of their own.
  if (errors.size() == 1) return errors.front().message();
  auto text = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& error : errors) {
    text += "\n* ";
    text += error.message();
  }
  return text;
}

Answer ErrorAnswer(const std::string& text) {
  return Answer{
      .status = 500,
      .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
      .body = "An error has occurred while serving metrics:\n\n" + text + "\n",
  };
}

}  // namespace

Answer ServeMetrics(const Gatherer& gatherer, std::string_view accept_first_line,
                    const std::vector<std::string_view>& accept_encoding_lines, const GatherContext& context) {
  const auto gathered = gatherer.Gather(context);
  if (!gathered.errors.empty()) return ErrorAnswer(ErrorText(gathered.errors));

  const auto negotiated = NegotiateFormat(accept_first_line);
  Answer answer{.status = 200, .headers = {{"Content-Type", negotiated.ContentType()}}, .body = {}};
  Encode(negotiated.format, gathered.families, answer.body);
  if (NegotiateEncoding(accept_encoding_lines) == Encoding::kGzip) {
    auto compressed = Gzip(answer.body);
    // A body that cannot be compressed is not sent half-made under a 200.
    if (!compressed) return ErrorAnswer(compressed.error().message());
    answer.body = std::move(compressed).value();
    // Added only once the body has been replaced, so the header never describes an uncompressed
    // body.
    answer.headers.emplace_back("Content-Encoding", "gzip");
  }
  return answer;
}

std::optional<std::chrono::nanoseconds> ScrapeWaitLimit(std::string_view timeout_seconds) {
  // Past a day a bound makes no difference to anyone, and the count of nanoseconds stays far from overflow.
  constexpr double kLongestSeconds = 24 * 60 * 60;
  constexpr double kMarginSeconds = 0.5;

  const auto first = timeout_seconds.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  timeout_seconds = timeout_seconds.substr(first, timeout_seconds.find_last_not_of(" \t") - first + 1);
  double seconds = 0;
  const char* end = timeout_seconds.data() + timeout_seconds.size();
  // from_chars stops at the first character it cannot use: "10s" yields 10 with `stop` at the s,
  // which the comparison with `end` refuses.
  const auto [stop, ec] = std::from_chars(timeout_seconds.data(), end, seconds);
  // NaN fails every comparison, so it is refused with the rest.
  if (ec != std::errc() || stop != end || !(seconds > 0 && seconds <= kLongestSeconds)) return std::nullopt;

  // A time-out of 10 gives 9.5 seconds and 0.8 gives 0.4; both branches give 0.5 at 1 second, so
  // the wait has no jump there.
  const double wait = seconds < 1 ? seconds / 2 : seconds - kMarginSeconds;
  return std::chrono::nanoseconds(std::llround(wait * 1e9));
}

GatherContext ScrapeContext(std::string_view timeout_seconds, std::chrono::steady_clock::time_point now) {
  const auto limit = ScrapeWaitLimit(timeout_seconds);
  if (!limit) return {};
  // The clock's tick may be coarser than a nanosecond, and that conversion needs an explicit cast.
  return GatherContext{.deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit)};
}

}  // namespace corvane::expo
