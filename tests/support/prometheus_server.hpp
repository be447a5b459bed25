#pragma once
// A real Prometheus server (Debian's /usr/bin/prometheus) on a free loopback port, with its own
// configuration and storage in a temporary directory, and queries through its HTTP API.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

// One scrape job: its name and one target on 127.0.0.1.
struct ScrapeJob {
  std::string name;
  int port = 0;
  std::string settings{};  // more lines of the job (scheme, tls_config, basic_auth), indented by four blanks
};

// One rule as /api/v1/rules reports it.
struct LoadedRule {
  std::string group;
  std::string name;
  std::string type;    // "recording" or "alerting"
  std::string health;  // "ok", "err" or "unknown" (not evaluated yet)
  std::string last_error;
};

// One series of an instant vector: its labels (with __name__) and its value.
struct Series {
  std::map<std::string, std::string> labels;
  double value = 0;

  [[nodiscard]] std::string Label(const std::string& name) const;
};

class PrometheusServer {
 public:
  // Starts the server scraping every job and evaluating `rule_files` each second, with `flags` added to
  // its command line, and waits until it reports ready; throws when it does not come up.
  PrometheusServer(const std::vector<ScrapeJob>& jobs, const std::vector<std::string>& flags,
                   const std::vector<std::string>& rule_files = {});
  // Stops the server with SIGTERM, and SIGKILL when it does not end within a few seconds.
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // Evaluates `promql` now through /api/v1/query; throws when the API answers an error.
  [[nodiscard]] std::vector<Series> Query(const std::string& promql) const;
  // Every rule of the loaded rule files, through /api/v1/rules; throws when the API answers an error.
  [[nodiscard]] std::vector<LoadedRule> Rules() const;
  // The server's own log so far, for failure messages.
  [[nodiscard]] std::string Log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// Evaluates `promql` until it gives at least one series or `timeout` passes; the last result.
std::vector<Series> WaitForSeries(const PrometheusServer& server, const std::string& promql,
                                  std::chrono::milliseconds timeout);

}  // namespace corvane::testing
