/*
 * Checks Gzip by decompressing its output with the Gunzip helper and comparing it with the input,
 * first for bodies in sequence on one thread, then on eight threads at once. Noise supplies
 * repeatable bodies, since a fixed seed gives the same text in every run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "lib/expo/gzip.hpp"

namespace corvane::expo {
namespace {

using testing::Gunzip;

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>(random() % 64 + ' ');  // compressible, but not trivially
  return text;
}

TEST(Gzip, RoundTripsBodiesOfAnySizeOneAfterAnother) {
  // Streams are reused between bodies: each body must come out whole and alone.
  for (const auto& body : {std::string(), std::string("exporter_status 1\n"), Noise(3 << 20, 1), std::string("x")}) {
    const auto compressed = Gzip(body);
    ASSERT_TRUE(compressed.ok()) << compressed.error().message();
    ASSERT_GE(compressed.value().size(), 18U);  // gzip header and trailer
    EXPECT_EQ(compressed.value().substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(Gunzip(compressed.value()), body);
  }
}

TEST(Gzip, CompressesOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (unsigned t = 0; t < good.size(); ++t) {
    // t is captured by value because the loop changes it. Each thread writes its own element of
    // good, so no lock is needed, and the vector is read after the joins.
    threads.emplace_back([t, &good] {
      for (unsigned round = 0; round < 20; ++round) {
        const auto body = Noise(4096 + t * 100 + round, t * 1000 + round);
        const auto compressed = Gzip(body);
        if (compressed.ok() && Gunzip(compressed.value()) == body) ++good[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(8, 20));
}

}  // namespace
}  // namespace corvane::expo
