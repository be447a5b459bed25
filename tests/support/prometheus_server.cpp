/*
 * Runs a real Prometheus in a temporary directory on a port the system picks, and reads its HTTP
 * API. The constructor writes the configuration, starts the process and returns only when the
 * server reports itself ready, so Query and Rules can be called straight away. Each call makes its
 * own connection through Fetch, and its JSON goes through ParseSuccess; failures are thrown as
 * std::runtime_error with the server's answer or log in the message.
 */
#include "support/prometheus_server.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <csignal>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/http_client.hpp"
#include "support/poll.hpp"

namespace corvane::testing {
namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";

std::string Config(const std::vector<ScrapeJob>& jobs, const std::vector<std::string>& rule_files) {
  // The time-out may not exceed the interval; one second leaves a scrape of a busy hypervisor time enough.
  std::string config = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\nrule_files:\n";
  for (const std::string& file : rule_files) config += "  - '" + file + "'\n";
  config += "scrape_configs:\n";
  for (const ScrapeJob& job : jobs) {
    // The settings are pasted in as they are: they must be YAML lines indented by four spaces and
    // ending in a newline, or be empty, to fit between the job's name and its targets.
    config += "  - job_name: " + job.name + "\n" + job.settings +
              "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(job.port) + "']\n";
  }
  return config;
}

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index
  // outside kHex. The byte '{' (0x7B) becomes "%7B", and UTF-8 text is encoded byte by byte.
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

boost::property_tree::ptree ParseSuccess(const std::string& json) {
  boost::property_tree::ptree root;
  std::istringstream in(json);
  try {
    boost::property_tree::read_json(in, root);
  } catch (const boost::property_tree::json_parser_error& error) {
    throw std::runtime_error(std::string("Prometheus answered with no JSON (") + error.what() + "): " + json);
  }
  // Valid JSON can still report a failed call, so the status field is checked as well.
  if (root.get<std::string>("status") != "success") throw std::runtime_error("Prometheus API failed: " + json);
  return root;
}

// The series of a successful instant-vector answer of /api/v1/query.
std::vector<Series> ParseVector(const std::string& json) {
  const auto root = ParseSuccess(json);
  // A scalar expression such as 1 + 1 has another result type and is refused here, since its
  // result is not a list of series.
  if (root.get<std::string>("data.resultType") != "vector") {
    throw std::runtime_error("Prometheus query gave no instant vector: " + json);
  }
  std::vector<Series> result;
  for (const auto& [unused, item] : root.get_child("data.result")) {
    Series series;
    for (const auto& [name, value] : item.get_child("metric")) series.labels[name] = value.data();
    // "value" is [timestamp, "value as text"].
    const auto& pair = item.get_child("value");
    // JSON array elements are children without names, so the second is reached by position. stod
    // also understands the "NaN" and "+Inf" that Prometheus writes.
    series.value = std::stod(std::next(pair.begin())->second.data());
    result.push_back(std::move(series));
  }
  return result;
}

bool Ready(int port) {
  const auto answer = Fetch(port, "GET", "/-/ready");
  return answer && answer->status == 200;
}

}  // namespace

std::string Series::Label(const std::string& name) const {
  const auto found = labels.find(name);
  // A missing label reads as empty, which is also how PromQL treats it.
  return found == labels.end() ? "" : found->second;
}

PrometheusServer::PrometheusServer(const std::vector<ScrapeJob>& jobs, const std::vector<std::string>& flags,
                                   const std::vector<std::string>& rule_files) {
  const auto config = dir_.Write("prometheus.yml", Config(jobs, rule_files));
  std::vector<std::string> args{"--config.file=" + config.string(),
                                "--storage.tsdb.path=" + (dir_.path() / "data").string(),
                                "--web.listen-address=127.0.0.1:0"};
  args.insert(args.end(), flags.begin(), flags.end());
  process_ = std::make_unique<Process>(kPrometheus, Process::Options{args, {}, dir_.path().string()});
  // One deadline covers both phases: if listening takes 20 s, some 40 s remain for becoming ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto port = WaitForListeningPort(*process_, std::chrono::seconds(60));
  // A throw from here on still destroys process_, whose destructor kills the server, although this
  // class's own destructor does not run.
  if (!port) throw std::runtime_error("Prometheus did not start listening:\n" + Log());
  port_ = *port;
  bool ended = false;
  const bool ready = Eventually(
      [&] {
        // Checking for an exit first ends the wait at once when the server gives up, for instance
        // over a bad rule file, instead of running out the time. Readiness is asked for separately
        // because the port opens before the server can answer queries.
        ended = process_->Wait(std::chrono::milliseconds(0)).has_value();
        return ended || Ready(port_);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
      std::chrono::milliseconds(50));
  if (!ready || ended) throw std::runtime_error("Prometheus did not become ready:\n" + Log());
}

// SIGTERM lets Prometheus shut down in order; if it is still running after ten seconds, the
// destructor of Process kills it.
PrometheusServer::~PrometheusServer() {
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(10));
}

std::vector<Series> PrometheusServer::Query(const std::string& promql) const {
  // No time parameter is sent, so the expression is evaluated at the server's present time.
  const auto answer = Fetch(port_, "GET", "/api/v1/query?query=" + UrlEncode(promql));
  if (!answer) throw std::runtime_error("no answer from Prometheus for: " + promql);
  if (answer->status != 200) throw std::runtime_error("Prometheus answered " + answer->body + " for: " + promql);
  return ParseVector(answer->body);
}

std::vector<LoadedRule> PrometheusServer::Rules() const {
  const auto answer = Fetch(port_, "GET", "/api/v1/rules");
  if (!answer || answer->status != 200) {
    throw std::runtime_error("Prometheus did not list its rules: " + (answer ? answer->body : "no answer"));
  }
  const auto root = ParseSuccess(answer->body);
  std::vector<LoadedRule> rules;
  for (const auto& [unused, group] : root.get_child("data.groups")) {
    for (const auto& [unused_too, rule] : group.get_child("rules")) {
      // lastError is absent from the answer for a rule without an error, hence the default; the
      // other fields are required and throw when missing.
      rules.push_back({.group = group.get<std::string>("name"),
                       .name = rule.get<std::string>("name"),
                       .type = rule.get<std::string>("type"),
                       .health = rule.get<std::string>("health"),
                       .last_error = rule.get<std::string>("lastError", "")});
    }
  }
  return rules;
}

std::string PrometheusServer::Log() const { return process_->Stderr(); }

// Returns an empty vector when time runs out, so the caller has to check. An exception from Query,
// such as for a malformed expression, ends the wait at once.
std::vector<Series> WaitForSeries(const PrometheusServer& server, const std::string& promql,
                                  std::chrono::milliseconds timeout) {
  std::vector<Series> series;
  Eventually(
      [&] {
        series = server.Query(promql);
        return !series.empty();
      },
      timeout, std::chrono::milliseconds(100));
  return series;
}

}  // namespace corvane::testing
