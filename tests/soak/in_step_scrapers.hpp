#pragma once
// Clients that scrape corvane's metrics path in step, as two Prometheus servers with the same interval
// do: each asks at the same instants, over TLS with basic authentication (curl, a new connection every
// time), announcing its time-out and giving up after it. Every answer is kept as a record and judged: a
// 200 within the time-out, accepted by promtool, no counter below the same series in the same client's
// answers before, and either whole (libvirt_up 1) or the bounded answer (libvirt_up 0, no hypervisor
// samples).

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct ScrapeTarget {
  int port = 0;
  std::string ca_file;  // the CA that signed corvane's certificate
  std::string user;
  std::string password;
};

struct ScrapeRecord {
  enum class Kind { kWhole, kBounded, kFault };

  double at = 0;       // seconds since the origin when the scrape was sent
  double seconds = 0;  // until the whole answer was read, as curl measured it
  Kind kind = Kind::kFault;
  std::string fault;  // why it is a fault
};

class InStepScrapers {
 public:
  using Clock = std::chrono::steady_clock;

  // `clients` clients, each scraping at origin + k * interval until stopped. Counter series that contain
  // `restarting` belong to what may start over (a domain that stops) and are not compared.
  InStepScrapers(ScrapeTarget target, int clients, Clock::time_point origin, std::chrono::milliseconds interval,
                 std::chrono::seconds timeout, std::string restarting);
  InStepScrapers(const InStepScrapers&) = delete;
  InStepScrapers& operator=(const InStepScrapers&) = delete;
  ~InStepScrapers() { Stop(); }

  void Stop();
  // Each client's records, in the order it scraped.
  [[nodiscard]] std::vector<std::vector<ScrapeRecord>> Records() const;

 private:
  void Run(std::size_t client);

  const ScrapeTarget target_;
  const Clock::time_point origin_;
  const std::chrono::milliseconds interval_;
  const std::chrono::seconds timeout_;
  const std::string restarting_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::vector<ScrapeRecord>> records_;
  std::vector<std::thread> threads_;
};

// The samples of `exposition` whose family it declares with `# TYPE name counter`, by series, but those
// whose series contains `restarting`.
std::map<std::string, double> CounterSamples(const std::string& exposition, const std::string& restarting);

// Empty when no series of `current` is below its value in `seen`; otherwise the first that is.
std::string CounterWentBack(const std::map<std::string, double>& seen, const std::map<std::string, double>& current);

}  // namespace corvane::testing
