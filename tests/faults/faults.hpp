#pragma once
// Helpers of the fault tests, which break what corvane relies on while the real binary runs: the sandbox
// libvirtd stopped, killed and started again; scrapers that run until told to stop; and what makes an
// answer a whole exposition.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hypervisor/virsh.hpp"
#include "support/count.hpp"
#include "support/footprint.hpp"
#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/sandbox_daemon.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

inline constexpr const char* kTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
inline constexpr const char* kStatusOnly =
    "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n";

// Room for the test's own ends of many connections, and for corvane's, which inherits the limit.
inline void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, wanted) << "the hard limit on open files is too low for this test";
}

// Samples of the hypervisor family in a text exposition.
inline std::size_t CpuSamples(const std::string& body) { return Count(body, "\nlibvirtd_cpu_usage_seconds_total{"); }

// Empty when `body` is a whole text exposition: comment and sample lines only (of the status, the CPU
// usage and the statistics groups' families), each ended by a line feed, with the status sample;
// otherwise what is wrong with it.
inline std::string ExpositionFault(const std::string& body) {
  if (body.empty() || body.back() != '\n') return "not ended by a line feed";
  if (body.find("\nexporter_status 1\n") == std::string::npos) return "no status sample";
  std::size_t start = 0;
  for (auto end = body.find('\n'); end != std::string::npos; start = end + 1, end = body.find('\n', start)) {
    const std::string line = body.substr(start, end - start);
    const bool comment = line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0;
    const bool sample =
        line.rfind("exporter_status ", 0) == 0 ||
        ((line.rfind("libvirtd_cpu_usage_seconds_total{host=\"", 0) == 0 || line.rfind("libvirt_domain_", 0) == 0) &&
         line.find("\"} ") != std::string::npos);
    if (!comment && !sample) return "a line that is neither comment nor sample: " + line;
  }
  return "";
}

// Clients that scrape the metrics path over keep-alive connections, each on a thread of its own, until
// stopped; every answer is checked and tallied.
class Scrapers {
 public:
  struct Tally {
    std::size_t answers = 0;
    std::size_t with_samples = 0;
    std::size_t without_samples = 0;
    std::vector<std::string> faults;  // answers that were not a whole 200 exposition, and why
  };

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A further check of a whole exposition: empty when it passes, otherwise what is wrong with it.
  using Check = std::function<std::string(const std::string&)>;

  Scrapers(int port, int count) : Scrapers(port, std::vector<Headers>(static_cast<std::size_t>(count)), nullptr) {}
  // One client for each entry of `clients`, sending those headers with every scrape.
  Scrapers(int port, const std::vector<Headers>& clients, Check check) : check_(std::move(check)) {
    for (const Headers& headers : clients) threads_.emplace_back([this, port, headers] { Run(port, headers); });
  }
  Scrapers(const Scrapers&) = delete;
  Scrapers& operator=(const Scrapers&) = delete;
  ~Scrapers() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  [[nodiscard]] Tally Read() const {
    const std::lock_guard lock(mu_);
    return tally_;
  }

 private:
  void Run(int port, const Headers& headers) {
    auto connection = std::make_unique<HttpConnection>(port, 60s);
    while (!stop_) {
      const auto answer = connection->Request("GET", "/metrics", headers);
      const std::string fault = Fault(answer);
      const std::lock_guard lock(mu_);
      ++tally_.answers;
      if (!fault.empty()) {
        tally_.faults.push_back(fault);
      } else {
        ++(CpuSamples(answer->body) > 0 ? tally_.with_samples : tally_.without_samples);
      }
      if (!answer) connection = std::make_unique<HttpConnection>(port, 60s);
    }
  }

  // What is wrong with an answer, or empty when it is a whole 200 exposition.
  [[nodiscard]] std::string Fault(const std::optional<HttpResponse>& answer) const {
    if (!answer) return "no whole answer";
    if (answer->status != 200) return "status " + std::to_string(answer->status) + ": " + answer->body;
    std::string fault = ExpositionFault(answer->body);
    if (fault.empty() && check_) fault = check_(answer->body);
    return fault.empty() ? fault : fault + " in:\n" + answer->body;
  }

  const Check check_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Tally tally_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::testing
