/*
 * Turns the load driver's command line into an Options value, or into the first error met.
 * ParseOptions walks the arguments in pairs and hands each pair to Apply, which matches the flag
 * and either stores the text or lets ParseInt check it and store the number. An empty MaybeError
 * means success throughout, and fields whose flag is absent keep their defaults.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

namespace corvane::load {
namespace {

MaybeError ParseInt(std::string_view flag, std::string_view text, int low, int high, int& out) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check refuses '12x',
  // which would otherwise pass as 12; ec covers empty and overflowing text.
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return Error(std::string(flag) + ": expected a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ", got '" + std::string(text) + "'");
  }
  out = value;
  return std::nullopt;
}

MaybeError Apply(Options& options, std::string_view flag, std::string_view value) {
  if (flag == "--host") {
    options.host = value;
  } else if (flag == "--port") {
    return ParseInt(flag, value, 1, 65535, options.port);
  } else if (flag == "--path") {
    if (value.empty() || value.front() != '/') return Error("--path: must begin with '/'");
    options.path = value;
  } else if (flag == "--requests") {
    return ParseInt(flag, value, 1, 100'000'000, options.requests);
  } else if (flag == "--concurrency") {
    return ParseInt(flag, value, 1, 4096, options.concurrency);
  } else if (flag == "--warmup") {
    return ParseInt(flag, value, 0, 100'000, options.warmup);
  } else if (flag == "--timeout") {
    return ParseInt(flag, value, 1, 86'400, options.timeout_s);
  } else if (flag == "--cpu-of") {
    int pid = 0;
    if (auto error = ParseInt(flag, value, 1, 1 << 30, pid)) return error;
    options.cpu_pids.push_back(pid);
  } else if (flag == "--header") {
    // A CR or LF inside the text would end this header line early and begin another in the
    // request.
    if (value.find(':') == std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos) {
      return Error("--header: expected one 'Name: value' line");
    }
    options.headers.emplace_back(value);
  } else {
    return Error("unknown flag " + std::string(flag));
  }
  return std::nullopt;
}

}  // namespace

Result<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return Error(std::string(flag) + ": missing value");
    if (auto error = Apply(options, flag, argv[i + 1])) return *error;
  }
  // 0 is the default and lies below the range --port accepts, so here it can only mean the flag
  // was absent.
  if (options.port == 0) return Error("--port is required");
  return options;
}

std::string Usage(const char* program) {
  return std::string("usage: ") + program +
         " --port P [--host 127.0.0.1] [--path /metrics] [--requests N] [--concurrency C] [--warmup W]"
         " [--timeout S] [--header 'Name: value']... [--cpu-of PID]...";
}

}  // namespace corvane::load
