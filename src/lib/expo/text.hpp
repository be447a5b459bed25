#pragma once
// The Prometheus text exposition format, version 0.0.4.

#include <span>
#include <string>

#include "lib/expo/gather.hpp"

namespace corvane::expo {

// Appends each family as a HELP line, a TYPE line and one line per sample.
void EncodeText(std::span<const Family> families, std::string& out);

// Appends a sample's series as the text format writes it: the name, then the labels in name order in
// braces when there are any, e.g. `cpu_seconds{host="a",vm="b \"x\""}`.
void AppendSeries(const Sample& sample, std::string& out);

// Appends a value: "1", "0", "-1", "NaN", "+Inf", "-Inf", otherwise the shortest digits that read back to
// the same double, in exponent form ("2.5e+08", "1e-05") when the decimal exponent is below -4 or at
// least 6. Independent of the locale.
void AppendValue(double value, std::string& out);

}  // namespace corvane::expo
