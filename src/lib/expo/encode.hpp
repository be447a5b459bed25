#pragma once
// The exposition formats a scrape can be answered in, and one entry point that writes any of them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/expo/gather.hpp"

namespace corvane::expo {

enum class Format : std::uint8_t {
  kText,              // Prometheus text format 0.0.4
  kProtoDelimited,    // io.prometheus.client.MetricFamily messages, each preceded by its varint length
  kProtoText,         // the same messages in protocol-buffer text format, one after another
  kProtoCompactText,  // the same messages in protocol-buffer text format, one line each
};

// The media type of a format as sent in Content-Type, without the escaping parameter.
std::string_view MediaType(Format format);

// Appends the families, in their order, in `format`.
void Encode(Format format, std::span<const Family> families, std::string& out);

}  // namespace corvane::expo
