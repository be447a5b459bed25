#include "server/connection_reserve.hpp"

#include <cstdint>
#include <utility>

#include "ratelimit/ratelimit.hpp"
#include "utils/signal.hpp"
#include "webconfig/reloader.hpp"

namespace corvane::server {
namespace {

// The libvirt connections of scrapes running at once (a socket and a wake-up pipe each, so room for about
// twenty at once), the log file and its successor while it rotates, and a margin for libraries. More
// scrapes at once than that, under a limit the bound has reached, find libvirt's connection failing and
// answer with the status sample alone until descriptors are free again.
constexpr std::uint64_t kDescriptors = 64;
// Threads that libraries start on their own, and a margin.
constexpr std::uint64_t kLibraryTasks = 15;
// The heap that scrapes use: expositions, gzip streams, libvirt's buffers.
constexpr std::uint64_t kScrapeHeapBytes = 62ULL << 20;

}  // namespace

std::vector<ThreadKind> ThreadsBesidesConnections(std::vector<ThreadKind> modules, bool rate_limited, bool web_config) {
  std::vector<ThreadKind> threads = std::move(modules);
  threads.push_back(kServingThread);
  threads.push_back(utils::SignalWatcher::kThread);
  if (rate_limited) threads.push_back(ratelimit::RateLimiter::kRefillThread);
  if (web_config) threads.push_back(webconfig::Reloader::kThread);
  return threads;
}

http::Reserve DeriveConnectionReserve(const std::vector<ThreadKind>& threads) {
  http::Reserve reserve{.descriptors = kDescriptors, .tasks = kLibraryTasks, .address_space = kScrapeHeapBytes};
  for (const ThreadKind& kind : threads) {
    const auto count = static_cast<std::uint64_t>(kind.threads);
    reserve.tasks += count;
    reserve.address_space += count * kind.stack_bytes;
  }
  return reserve;
}

}  // namespace corvane::server
