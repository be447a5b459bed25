/*
 * Splits a request target into a decoded path and a raw query, after cutting scheme and authority
 * off an absolute form.
 */
#include "lib/http/target.hpp"

#include <utility>

#include "common/text.hpp"

namespace corvane::http {

std::optional<Target> DecodeTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto question = target.find('?');
  // Split before decoding, so an escaped %3F stays in the path; without a "?" the npos length
  // takes everything.
  auto path = PercentDecode(target.substr(0, question));
  if (!path) return std::nullopt;
  Target decoded{.path = std::move(*path), .raw_query = {}};
  if (question != std::string_view::npos) decoded.raw_query = std::string(target.substr(question + 1));
  return decoded;
}

}  // namespace corvane::http
