#pragma once
// gzip compression of a whole body.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane::expo {

// Compresses `data` into one gzip member at zlib's default level. Fails only when zlib cannot work
// (out of memory).
Result<std::string> Gzip(std::string_view data);

}  // namespace corvane::expo
