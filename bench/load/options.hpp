#pragma once
// Command line of the load driver.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.hpp"

namespace corvane::load {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/metrics";
  int requests = 200;                // timed requests, shared by all connections
  int concurrency = 1;               // connections, one scraper thread each
  int warmup = 5;                    // untimed requests on a connection of their own, before the timed ones
  int timeout_s = 120;               // bound of every send and read
  std::vector<std::string> headers;  // extra request header lines, "Name: value"
  std::vector<pid_t> cpu_pids;       // processes whose CPU time per timed request is reported
};

// Parses `--flag value` pairs; the error names the offending flag.
Result<Options> ParseOptions(int argc, char** argv);

// One line of usage text.
std::string Usage(const char* program);

}  // namespace corvane::load
