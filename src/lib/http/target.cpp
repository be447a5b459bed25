#include "lib/http/target.hpp"

namespace corvane::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Target> DecodeTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  Target decoded;
  auto question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) decoded.raw_query = std::string(target.substr(question + 1));
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      decoded.path += raw_path[i];
      continue;
    }
    if (i + 2 >= raw_path.size()) return std::nullopt;
    int high = HexDigit(raw_path[i + 1]);
    int low = HexDigit(raw_path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

}  // namespace corvane::http
