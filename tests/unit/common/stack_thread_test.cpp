// A thread with a stack of a given size.

#include "common/stack_thread.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace corvane {
namespace {

TEST(StackThread, AThreadThatCannotStartIsAnErrorAndRunsNothing) {
  bool ran = false;
  // More stack than any address space holds.
  auto started = StackThread::Start(std::size_t{1} << 62, [&] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind("cannot start a thread: ", 0), 0u) << started.error().message();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane
