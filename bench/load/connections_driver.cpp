// The connections driver: what many open connections cost corvane, and what they cost its scrapes.
//
//   connections_driver idle --port P --pid PID [--connections 10000] [--scrapes 300] [--rounds 3]
//       Rounds of: scrapes on one keep-alive connection with no other connection open; N connections
//       opened, each answered once ("/") and then left idle; the same scrapes again; the N closed. Reports
//       corvane's resident memory and threads with and without the N, the memory per idle connection (the
//       largest of the rounds: later rounds start with the heap that earlier ones left free), and the
//       scrapes' median latency both ways (medians of the rounds).
//   connections_driver admit --port P --bound B [--admits 300]
//       The time from connect to a whole answer of "/" for a new connection, below the bound and at it,
//       where each new connection takes the place of an idle one.
//
// Output: key=value pairs, one line per round and a summary line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keepalive_connection.hpp"
#include "latency.hpp"

namespace corvane::load {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLanding = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr const char* kScrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "connections_driver: %s\n", why.c_str());
  std::exit(1);
}

// A raw client socket that asked for "/" once, read the whole answer, and stays open and silent.
class IdleConnection {
 public:
  explicit IdleConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect failed");
    const std::string request = kLanding;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      Fail("send failed");
    }
    ReadAnswer();
  }
  ~IdleConnection() { ::close(fd_); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

 private:
  // Reads until the head and a body of Content-Length bytes are in.
  void ReadAnswer() {
    std::string got;
    char buffer[16384];
    for (;;) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) {
          const auto length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
          if (got.size() >= head_end + 4 + length) return;
        }
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) Fail("the server closed a connection before its answer was whole");
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
};

struct Status {
  long rss_kib = 0;
  long threads = 0;
};

Status StatusOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  Status status;
  for (std::string key; file >> key;) {
    if (key == "VmRSS:") file >> status.rss_kib;
    if (key == "Threads:") file >> status.threads;
  }
  return status;
}

// corvane's status once its thread count is `threads` and has stayed there for half a second.
Status SettledStatus(pid_t pid, long threads) {
  const auto deadline = Clock::now() + 60s;
  while (StatusOf(pid).threads != threads) {
    if (Clock::now() > deadline) Fail(fmt::format("corvane did not settle at {} threads", threads));
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);
  return StatusOf(pid);
}

// The median latency of `count` scrapes, one after another on one keep-alive connection.
double MedianScrapeMs(int port, int count) {
  KeepAliveConnection connection("127.0.0.1", port, 60s);
  for (int i = 0; i < 5; ++i) {
    if (!connection.Exchange(kScrape)) Fail("warm-up scrape failed");
  }
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const auto answer = connection.Exchange(kScrape);
    if (!answer || answer->status != 200) Fail("scrape failed");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Summarize(std::move(latencies)).p50;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void RunIdle(int port, pid_t pid, int connections, int scrapes, int rounds) {
  std::vector<double> none_ms;
  std::vector<double> idle_ms;
  std::vector<double> per_connection_kib;
  for (int round = 1; round <= rounds; ++round) {
    none_ms.push_back(MedianScrapeMs(port, scrapes));
    const Status before = SettledStatus(pid, StatusOf(pid).threads);
    const auto opening = Clock::now();
    std::vector<std::unique_ptr<IdleConnection>> idle;
    for (int i = 0; i < connections; ++i) idle.push_back(std::make_unique<IdleConnection>(port));
    const double open_s = std::chrono::duration<double>(Clock::now() - opening).count();
    const Status held = SettledStatus(pid, before.threads + connections);
    idle_ms.push_back(MedianScrapeMs(port, scrapes));
    per_connection_kib.push_back(static_cast<double>(held.rss_kib - before.rss_kib) / connections);
    std::printf(
        "round=%d p50_none_ms=%.3f p50_idle_ms=%.3f rss_before_kib=%ld rss_held_kib=%ld threads_before=%ld "
        "threads_held=%ld per_connection_kib=%.2f open_s=%.2f\n",
        round, none_ms.back(), idle_ms.back(), before.rss_kib, held.rss_kib, before.threads, held.threads,
        per_connection_kib.back(), open_s);
    std::fflush(stdout);
    idle.clear();
    SettledStatus(pid, before.threads);
  }
  const double none = Median(none_ms);
  const double with_idle = Median(idle_ms);
  std::printf("summary connections=%d p50_none_ms=%.3f p50_idle_ms=%.3f ratio=%.3f per_connection_kib=%.2f\n",
              connections, none, with_idle, with_idle / none,
              *std::max_element(per_connection_kib.begin(), per_connection_kib.end()));
}

// Connect-to-answer times of `count` new connections, each kept open afterwards.
std::vector<double> AdmitTimes(int port, int count, std::vector<std::unique_ptr<IdleConnection>>& kept) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    kept.push_back(std::make_unique<IdleConnection>(port));
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return times;
}

void RunAdmit(int port, int bound, int admits) {
  if (bound <= admits) Fail("--bound must exceed --admits");
  std::vector<std::unique_ptr<IdleConnection>> open;
  const auto below = Summarize(AdmitTimes(port, admits, open));
  while (static_cast<int>(open.size()) < bound) open.push_back(std::make_unique<IdleConnection>(port));
  const auto at_bound = Summarize(AdmitTimes(port, admits, open));
  std::printf(
      "summary bound=%d admits=%d below_p50_ms=%.3f below_p99_ms=%.3f at_bound_p50_ms=%.3f "
      "at_bound_p99_ms=%.3f\n",
      bound, admits, below.p50, below.p99, at_bound.p50, at_bound.p99);
}

// Room for this driver's ends of every connection.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) Fail("getrlimit failed");
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Fail("setrlimit failed");
}

}  // namespace
}  // namespace corvane::load

int main(int argc, char** argv) {
  using namespace corvane::load;
  if (argc < 2) Fail("usage: connections_driver idle|admit --port P ...");
  const std::string mode = argv[1];
  std::map<std::string, int> values{{"--port", 0},   {"--pid", 0},   {"--connections", 10000}, {"--scrapes", 300},
                                    {"--rounds", 3}, {"--bound", 0}, {"--admits", 300}};
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!values.contains(argv[i])) Fail(std::string("unknown flag ") + argv[i]);
    values[argv[i]] = std::atoi(argv[i + 1]);
  }
  if (values["--port"] <= 0) Fail("--port is needed");
  RaiseDescriptorLimit();
  if (mode == "idle") {
    if (values["--pid"] <= 0) Fail("idle needs --pid");
    RunIdle(values["--port"], values["--pid"], values["--connections"], values["--scrapes"], values["--rounds"]);
  } else if (mode == "admit") {
    RunAdmit(values["--port"], values["--bound"], values["--admits"]);
  } else {
    Fail("unknown mode " + mode);
  }
  return 0;
}
