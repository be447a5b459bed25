// Cost of one basic-authentication check: a repeated right password (answered from the cache, what every
// scrape after the first pays), a wrong password and an unknown user (both pay bcrypt at cost 10; they
// must cost the same). The hash is made by htpasswd, as an operator makes it.

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "webconfig/file/auth.hpp"

namespace {

using corvane::webconfig::Authenticator;

// "Basic " and base64 of "prometheus:scrape-password", "prometheus:wrong-password", "nobody:scrape-password".
constexpr const char* kRight = "Basic cHJvbWV0aGV1czpzY3JhcGUtcGFzc3dvcmQ=";
constexpr const char* kWrong = "Basic cHJvbWV0aGV1czp3cm9uZy1wYXNzd29yZA==";
constexpr const char* kUnknown = "Basic bm9ib2R5OnNjcmFwZS1wYXNzd29yZA==";

const Authenticator& Shared() {
  static const Authenticator* auth = [] {
    FILE* pipe = ::popen("htpasswd -nbBC 10 prometheus scrape-password", "r");
    char line[256] = {};
    if (!pipe || !std::fgets(line, sizeof line, pipe)) std::abort();
    ::pclose(pipe);
    std::string text(line);
    std::string hash = text.substr(text.find(':') + 1, 60);
    auto* made = new Authenticator({{"prometheus", hash}});
    if (!made->Check(kRight)) std::abort();  // fills the cache
    return made;
  }();
  return *auth;
}

void BM_CachedRightPassword(benchmark::State& state) {
  const Authenticator& auth = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(auth.Check(kRight));
}
BENCHMARK(BM_CachedRightPassword)->Threads(1)->Threads(2)->UseRealTime();

void BM_WrongPassword(benchmark::State& state) {
  const Authenticator& auth = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(auth.Check(kWrong));
}
BENCHMARK(BM_WrongPassword)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_UnknownUser(benchmark::State& state) {
  const Authenticator& auth = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(auth.Check(kUnknown));
}
BENCHMARK(BM_UnknownUser)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
