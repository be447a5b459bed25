// The pauses between failing accepts.

#include "lib/http/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, StartsAt5msDoublesUpTo1sAndStartsOverAfterASuccess) {
  AcceptBackoff backoff;
  std::vector<std::chrono::milliseconds> pauses;
  // Ten calls reach past the cap: the ninth would double 640 ms to 1280 ms and is held at 1000 ms,
  // and the tenth shows that it stays there.
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.Next());
  EXPECT_EQ(pauses,
            (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), 5ms);
}

}  // namespace
}  // namespace corvane::http
