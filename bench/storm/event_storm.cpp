// event_storm --uri URI --rate N --seconds S [--threads T] DOMAIN...
// Suspends and resumes the named running domains in turn, each call one lifecycle event, paced to N calls a
// second in all, for S seconds, on T threads with a connection each (the domains dealt out among them).
// Prints "events=<calls that succeeded> failed=<calls that failed> seconds=<elapsed> rate=<events a second>".
// Every domain is left running.

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string uri = "qemu:///system";
  double rate = 1000;
  double seconds = 10;
  int threads = 4;
  std::vector<std::string> domains;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: event_storm --uri URI --rate N --seconds S [--threads T] DOMAIN...\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&] {
      if (i + 1 >= argc) Usage();
      return std::string(argv[++i]);
    };
    if (arg == "--uri") {
      options.uri = value();
    } else if (arg == "--rate") {
      options.rate = std::stod(value());
    } else if (arg == "--seconds") {
      options.seconds = std::stod(value());
    } else if (arg == "--threads") {
      options.threads = std::stoi(value());
    } else if (!arg.empty() && arg[0] == '-') {
      Usage();
    } else {
      options.domains.push_back(arg);
    }
  }
  if (options.domains.empty() || options.rate <= 0 || options.seconds <= 0 || options.threads < 1) Usage();
  if (static_cast<std::size_t>(options.threads) > options.domains.size()) {
    options.threads = static_cast<int>(options.domains.size());
  }
  return options;
}

void NoErrorPrinting(void* /*data*/, virErrorPtr /*error*/) {}

// One thread's share: its domains suspended and resumed in turn at `rate` calls a second until `until`.
void Storm(const Options& options, std::vector<std::string> names, double rate,
           std::chrono::steady_clock::time_point until, std::atomic<long>& events, std::atomic<long>& failed) {
  virConnectPtr conn = virConnectOpen(options.uri.c_str());
  if (conn == nullptr) {
    std::fprintf(stderr, "event_storm: cannot connect to %s\n", options.uri.c_str());
    std::exit(1);
  }
  std::vector<virDomainPtr> domains;
  for (const std::string& name : names) {
    virDomainPtr dom = virDomainLookupByName(conn, name.c_str());
    if (dom == nullptr) {
      std::fprintf(stderr, "event_storm: no domain %s\n", name.c_str());
      std::exit(1);
    }
    domains.push_back(dom);
  }
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  auto next = std::chrono::steady_clock::now();
  std::vector<bool> paused(domains.size(), false);
  for (std::size_t call = 0; std::chrono::steady_clock::now() < until; ++call) {
    const std::size_t i = call % domains.size();
    const int result = paused[i] ? virDomainResume(domains[i]) : virDomainSuspend(domains[i]);
    if (result == 0) {
      paused[i] = !paused[i];
      ++events;
    } else {
      ++failed;
    }
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    std::this_thread::sleep_until(next);
  }
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (paused[i] && virDomainResume(domains[i]) == 0) ++events;
    virDomainFree(domains[i]);
  }
  virConnectClose(conn);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  virSetErrorFunc(nullptr, NoErrorPrinting);
  std::vector<std::vector<std::string>> shares(static_cast<std::size_t>(options.threads));
  for (std::size_t i = 0; i < options.domains.size(); ++i) shares[i % shares.size()].push_back(options.domains[i]);
  std::atomic<long> events{0};
  std::atomic<long> failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> threads;
  for (auto& share : shares) {
    threads.emplace_back(Storm, std::cref(options), share, options.rate / static_cast<double>(shares.size()), until,
                         std::ref(events), std::ref(failed));
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("events=%ld failed=%ld seconds=%.2f rate=%.0f\n", events.load(), failed.load(), elapsed,
              static_cast<double>(events.load()) / elapsed);
  return 0;
}
