#pragma once
// What promtool's exposition checker says about a text exposition.

#include <string>

namespace corvane::testing {

// Empty when `promtool check metrics` accepts `exposition` with at most one lint finding: the CPU usage
// family's name, which keeps its "_total" although the family is a gauge. Otherwise what promtool said.
std::string PromtoolFault(const std::string& exposition);

}  // namespace corvane::testing
