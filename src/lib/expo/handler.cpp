#include "lib/expo/handler.hpp"

#include "lib/expo/encode.hpp"
#include "lib/expo/gzip.hpp"
#include "lib/expo/negotiate.hpp"

namespace corvane::expo {
namespace {

std::string ErrorText(const std::vector<Error>& errors) {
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
                    const std::vector<std::string_view>& accept_encoding_lines) {
  const auto gathered = gatherer.Gather();
  if (!gathered.errors.empty()) return ErrorAnswer(ErrorText(gathered.errors));

  const auto negotiated = NegotiateFormat(accept_first_line);
  Answer answer{.status = 200, .headers = {{"Content-Type", negotiated.ContentType()}}, .body = {}};
  Encode(negotiated.format, gathered.families, answer.body);
  if (NegotiateEncoding(accept_encoding_lines) == Encoding::Gzip) {
    auto compressed = Gzip(answer.body);
    // A body that cannot be compressed is not sent half-made under a 200.
    if (!compressed) return ErrorAnswer(compressed.error().message());
    answer.body = std::move(compressed).value();
    answer.headers.emplace_back("Content-Encoding", "gzip");
  }
  return answer;
}

}  // namespace corvane::expo
