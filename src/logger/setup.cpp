#include "logger/setup.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "logger/bytesize/bytesize.hpp"
#include "logger/filerotator.hpp"
#include "logger/logger.hpp"

namespace corvane::logger {
namespace {

// The rotator's limit is signed; sizes past its range cannot be reached by any file, so they mean no limit.
std::int64_t ToSizeLimit(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(bytes < kMax ? bytes : kMax);
}

}  // namespace

MaybeError SetupLog(const Config& config) {
  Result<std::uint64_t> max_size = ParseByteSize(config.MaxSize);
  if (!max_size) {
    Errorf("Parsing log size failed: {}", max_size.error());
    return max_size.error();
  }
  Init(NewFileRotator(config.LogPath, ToSizeLimit(*max_size), config.MaxAge), config.Level);
  return std::nullopt;
}

}  // namespace corvane::logger
