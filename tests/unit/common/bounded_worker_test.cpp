// The one way detached threads start: the bound, the refusals, and a body or a delivery that fails (no
// memory on the way) without ending the process or losing its place.

#include "common/bounded_worker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "support/poll.hpp"

namespace corvane {
namespace {

using testing::Eventually;

constexpr ThreadKind kTwo{"test threads", 2, 64 * 1024};

// What a body threw, as its delivery saw it: "" for nothing, else the exception's text.
std::string Described(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct FailureCase {
  const char* name;
  std::function<void()> body;
  const char* delivered;
};

class WorkerBody : public ::testing::TestWithParam<FailureCase> {};

// Whatever the body does, its delivery comes once the place is free, and the worker takes the next body.
TEST_P(WorkerBody, IsDeliveredOnceItsPlaceIsFree) {
  const BoundedWorker worker(kTwo);
  std::promise<std::pair<std::string, int>> delivered;
  ASSERT_FALSE(worker.Start(GetParam().body, [&](const std::exception_ptr& failure) {
    delivered.set_value({Described(failure), worker.Running()});
  }));
  const auto [what, running] = delivered.get_future().get();
  EXPECT_EQ(what, GetParam().delivered);
  EXPECT_EQ(running, 0) << "the place is free before the delivery";

  std::promise<void> next;
  ASSERT_FALSE(worker.Start([&] { next.set_value(); }));
  next.get_future().get();
}

INSTANTIATE_TEST_SUITE_P(Bodies, WorkerBody,
                         ::testing::Values(FailureCase{"returns", [] {}, ""},
                                           FailureCase{"runs_out_of_memory", [] { throw std::bad_alloc(); },
                                                       "std::bad_alloc"},
                                           FailureCase{"throws", [] { throw std::runtime_error("broken"); }, "broken"}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A delivery that cannot allocate either is dropped: the process goes on and the place is free again.
TEST(BoundedWorker, ADeliveryThatThrowsIsDroppedAndThePlaceFreed) {
  const BoundedWorker worker(kTwo);
  // More rounds than places: a place lost on the way would refuse a later one.
  for (int i = 0; i < 3 * kTwo.threads; ++i) {
    ASSERT_FALSE(
        worker.Start([] { throw std::bad_alloc(); }, [](const std::exception_ptr&) { throw std::bad_alloc(); }));
    ASSERT_TRUE(Eventually([&] { return worker.Running() == 0; }));
  }
}

// Past the bound nothing starts, and what the refused body holds is released at once, on the caller's thread.
TEST(BoundedWorker, PastTheBoundRefusesAndReleasesTheBody) {
  const BoundedWorker worker(kTwo);
  std::promise<void> gate;
  const std::shared_future<void> open = gate.get_future().share();
  for (int i = 0; i < kTwo.threads; ++i) ASSERT_FALSE(worker.Start([open] { open.wait(); }));
  EXPECT_EQ(worker.Running(), kTwo.threads);

  auto held = std::make_shared<int>(0);
  bool ran = false;
  const auto refused = worker.Start([held, &ran] { ran = true; }, [held](const std::exception_ptr&) {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->full);
  EXPECT_EQ(held.use_count(), 1);

  gate.set_value();
  EXPECT_TRUE(Eventually([&] { return worker.Running() == 0; }));
  EXPECT_FALSE(ran);
}

// A thread the system cannot give is a refusal with its reason, and frees the place it took.
TEST(BoundedWorker, NoThreadToBeHadIsARefusalWithTheReason) {
  const BoundedWorker worker({"huge stacks", 1, std::size_t{1} << 62});
  bool ran = false;
  const auto refused = worker.Start([&] { ran = true; });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->full);
  EXPECT_FALSE(refused->reason.empty());
  EXPECT_FALSE(refused->reason.starts_with("cannot")) << "the system's words alone: " << refused->reason;
  EXPECT_EQ(worker.Running(), 0);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane
