// corvane's event loop over real pipes: handles follow the events they ask for and are served only for the
// threads that ask; timers follow their frequency; anything may be added, changed or removed from inside a
// callback or from another thread; every removed entry's data is freed once, by the loop's thread, after its
// last callback and outside the loop's lock; one thread runs the loop at a time and stops when asked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "metrics/events/event_loop.hpp"
#include "support/poll.hpp"
#include "support/recorder.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using metrics::EventLoop;

// One callback's data: what it saw, what it does when it fires, and how often the loop freed it and where.
struct Probe {
  std::function<void(int id, int events)> action;  // runs inside the callback
  Recorder<int> fired;                             // the events of each call; 0 for a timer
  std::atomic<int> freed{0};
  std::atomic<std::thread::id> freed_on;
  std::function<void()> on_free;  // runs inside the free callback

  static void OnHandle(int watch, int /*fd*/, int events, void* opaque) {
    static_cast<Probe*>(opaque)->Fire(watch, events);
  }
  static void OnTimer(int timer, void* opaque) { static_cast<Probe*>(opaque)->Fire(timer, 0); }
  static void Free(void* opaque) {
    auto* probe = static_cast<Probe*>(opaque);
    probe->freed_on = std::this_thread::get_id();
    if (probe->on_free) probe->on_free();
    ++probe->freed;
  }

  void Fire(int id, int events) {
    if (action) action(id, events);
    fired.Add(events);
  }
  [[nodiscard]] std::size_t Calls() { return fired.Seen().size(); }
};

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK), 0); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  [[nodiscard]] int read_end() const { return fds_[0]; }
  [[nodiscard]] int write_end() const { return fds_[1]; }
  void Write() const { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
  void Drain() const {
    std::array<char, 64> buffer{};
    while (::read(fds_[0], buffer.data(), buffer.size()) > 0) {
    }
  }
  void CloseWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

class EventLoopTest : public ::testing::Test {
 protected:
  ~EventLoopTest() override { runner_.reset(); }

  void Start() {
    runner_.emplace([this](const std::stop_token& stop) {
      loop_thread_ = std::this_thread::get_id();
      loop_->Run(stop);
    });
  }
  void StopLoop() { runner_.reset(); }

  Probe& NewProbe(std::function<void(int, int)> action = {}) {
    const std::lock_guard lock(mu_);
    return probes_.emplace_back(std::move(action));
  }
  int AddHandle(int fd, int events, Probe& probe) {
    return loop_->AddHandle(fd, events, Probe::OnHandle, &probe, Probe::Free);
  }
  int AddTimer(int frequency, Probe& probe) {
    return loop_->AddTimeout(frequency, Probe::OnTimer, &probe, Probe::Free);
  }
  // A served handle, added as the event connection's thread adds it.
  int AddServedHandle(int fd, int events, Probe& probe) {
    const EventLoop::ServedThread served(*loop_);
    return AddHandle(fd, events, probe);
  }
  // Waits for two more passes of the loop: whatever was ready before the call has had its callback by then.
  void TwoPasses() {
    Probe& ticks = NewProbe();
    const int timer = AddTimer(0, ticks);
    ASSERT_TRUE(ticks.fired.WaitFor(2));
    loop_->RemoveTimeout(timer);
  }

  std::mutex mu_;
  std::deque<Probe> probes_;  // outlive the loop, which frees them last
  std::unique_ptr<EventLoop> loop_ = EventLoop::Open().value();
  std::atomic<std::thread::id> loop_thread_;
  std::optional<std::jthread> runner_;
};

TEST_F(EventLoopTest, ServesTheHandlesOfServedThreadsAndOfItsOwnAndRefusesAnyOther) {
  Start();
  Pipe pipe;
  Probe& refused = NewProbe();
  EXPECT_EQ(AddHandle(pipe.read_end(), VIR_EVENT_HANDLE_READABLE, refused), -1);
  std::thread([&] { EXPECT_EQ(AddHandle(pipe.read_end(), VIR_EVENT_HANDLE_READABLE, refused), -1); }).join();

  Probe& served = NewProbe([&](int, int) { pipe.Drain(); });
  EXPECT_GE(AddServedHandle(pipe.read_end(), VIR_EVENT_HANDLE_READABLE, served), 1);
  // The thread is served only while its owner lives.
  EXPECT_EQ(AddHandle(pipe.read_end(), VIR_EVENT_HANDLE_READABLE, refused), -1);

  // A callback on the loop's thread adds what belongs to what it serves.
  Pipe other;
  Probe& added_inside = NewProbe([&](int, int) { other.Drain(); });
  std::atomic<int> inside_id{0};
  Probe& adder = NewProbe([&](int timer, int) {
    inside_id = AddHandle(other.read_end(), VIR_EVENT_HANDLE_READABLE, added_inside);
    loop_->RemoveTimeout(timer);
  });
  AddTimer(0, adder);
  ASSERT_TRUE(adder.fired.WaitFor(1));
  EXPECT_GE(inside_id.load(), 1);
  EXPECT_EQ(adder.Calls(), 1U);

  pipe.Write();
  other.Write();
  EXPECT_TRUE(served.fired.WaitFor(1));
  EXPECT_TRUE(added_inside.fired.WaitFor(1));
  EXPECT_EQ(served.fired.Seen().front(), VIR_EVENT_HANDLE_READABLE);
  // libvirt keeps the data of a handle it could not add.
  EXPECT_EQ(refused.freed, 0);
  EXPECT_EQ(refused.Calls(), 0U);
}

TEST_F(EventLoopTest, AHandleFiresForWhatItWaitsForUntilRemovedAndIsFreedOnce) {
  Start();
  Pipe pipe;
  Probe& reader = NewProbe([&](int, int) { pipe.Drain(); });
  const int watch = AddServedHandle(pipe.read_end(), VIR_EVENT_HANDLE_READABLE, reader);
  pipe.Write();
  ASSERT_TRUE(reader.fired.WaitFor(1));

  // Waiting for nothing: a pending byte goes unseen until it waits for reading again.
  loop_->UpdateHandle(watch, 0);
  pipe.Write();
  TwoPasses();
  EXPECT_EQ(reader.Calls(), 1U);
  loop_->UpdateHandle(watch, VIR_EVENT_HANDLE_READABLE);
  ASSERT_TRUE(reader.fired.WaitFor(2));

  // Writable, and a hang-up reported though not asked for.
  Probe& writer = NewProbe();
  const int write_watch = AddServedHandle(pipe.write_end(), VIR_EVENT_HANDLE_WRITABLE, writer);
  ASSERT_TRUE(writer.fired.WaitFor(1));
  EXPECT_EQ(writer.fired.Seen().front(), VIR_EVENT_HANDLE_WRITABLE);
  EXPECT_EQ(loop_->RemoveHandle(write_watch), 0);
  pipe.CloseWriteEnd();
  ASSERT_TRUE(reader.fired.WaitFor([](int events) { return (events & VIR_EVENT_HANDLE_HANGUP) != 0; }, 1));

  EXPECT_EQ(loop_->RemoveHandle(watch), 0);
  TwoPasses();  // a call already under way when it was removed ends
  const auto calls = reader.Calls();
  TwoPasses();
  EXPECT_EQ(reader.Calls(), calls) << "a removed handle fired";
  EXPECT_EQ(loop_->RemoveHandle(watch), -1);
  loop_->UpdateHandle(watch, VIR_EVENT_HANDLE_READABLE);  // an unknown handle is ignored
  EXPECT_EQ(reader.freed, 1);
  EXPECT_EQ(writer.freed, 1);
  EXPECT_EQ(reader.freed_on.load(), loop_thread_.load());
}

TEST_F(EventLoopTest, TimersFollowTheirFrequency) {
  Start();
  Probe& never = NewProbe();
  Probe& every_pass = NewProbe();
  Probe& periodic = NewProbe();
  const int disabled = AddTimer(-1, never);
  const int busy = AddTimer(0, every_pass);
  const auto added = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::time_point> first_period;
  periodic.action = [&](int, int) {
    if (periodic.Calls() == 0) first_period = std::chrono::steady_clock::now();
  };
  const int period = AddTimer(50, periodic);
  ASSERT_TRUE(every_pass.fired.WaitFor(3));
  ASSERT_TRUE(periodic.fired.WaitFor(2));
  EXPECT_GE(first_period.load() - added, 50ms);
  EXPECT_EQ(never.Calls(), 0U);

  // Disabled, then due at every pass again.
  loop_->UpdateTimeout(busy, -1);
  TwoPasses();  // a call already under way when it was disabled ends
  const auto calls = every_pass.Calls();
  TwoPasses();
  EXPECT_EQ(every_pass.Calls(), calls);
  loop_->UpdateTimeout(disabled, 0);
  EXPECT_TRUE(never.fired.WaitFor(2));

  for (const int timer : {disabled, busy, period}) EXPECT_EQ(loop_->RemoveTimeout(timer), 0);
  EXPECT_EQ(loop_->RemoveTimeout(period), -1);
  TwoPasses();
  for (Probe* probe : {&never, &every_pass, &periodic}) EXPECT_EQ(probe->freed, 1);
}

// Callbacks remove themselves and each other and re-arm timers; what a callback removed fires no more in
// that pass, and its data is freed after the callback returned.
TEST_F(EventLoopTest, CallbacksChangeTheLoopFromInside) {
  Start();
  Probe& removed_by_first = NewProbe();
  std::atomic<int> second{0};
  std::atomic<int> freed_inside{-1};
  Probe& first = NewProbe();
  first.action = [&](int timer, int) {
    loop_->RemoveTimeout(second);
    loop_->RemoveTimeout(timer);
    freed_inside = first.freed.load();  // still ours: freed only after this callback
  };
  // Whenever the second is due the first is too, and runs before it: it removes the second.
  const int first_id = AddTimer(-1, first);
  second = AddTimer(-1, removed_by_first);
  loop_->UpdateTimeout(first_id, 0);
  loop_->UpdateTimeout(second, 0);
  ASSERT_TRUE(first.fired.WaitFor(1));
  TwoPasses();
  EXPECT_EQ(first.Calls(), 1U);
  EXPECT_EQ(freed_inside, 0);
  EXPECT_EQ(removed_by_first.Calls(), 0U);
  EXPECT_EQ(removed_by_first.freed, 1);

  // A timer that re-arms itself with another period, and a handle whose callback removes it.
  Probe& rearmed = NewProbe();
  rearmed.action = [&](int timer, int) { loop_->UpdateTimeout(timer, rearmed.Calls() < 2 ? 0 : -1); };
  AddTimer(0, rearmed);
  ASSERT_TRUE(rearmed.fired.WaitFor(3));
  TwoPasses();
  EXPECT_EQ(rearmed.Calls(), 3U);

  Pipe pipe;
  Probe& once = NewProbe([&](int watch, int) { loop_->RemoveHandle(watch); });
  AddServedHandle(pipe.read_end(), VIR_EVENT_HANDLE_READABLE, once);
  pipe.Write();  // never drained: only the removal stops it firing
  ASSERT_TRUE(once.fired.WaitFor(1));
  TwoPasses();
  EXPECT_EQ(once.Calls(), 1U);
  EXPECT_EQ(once.freed, 1);
}

// A free function may call the loop (libvirt's take its own locks and may remove more): it runs outside the
// loop's lock. Removing from another thread wakes the waiting loop, which frees on its own thread.
TEST_F(EventLoopTest, FreesRunOnTheLoopsThreadOutsideItsLock) {
  Start();
  Probe& chained = NewProbe();
  const int chained_id = AddTimer(-1, chained);
  Probe& freeing = NewProbe();
  freeing.on_free = [&] { loop_->RemoveTimeout(chained_id); };
  const int timer = AddTimer(-1, freeing);
  // The loop waits with nothing due: only the removal's wake-up lets it free.
  EXPECT_EQ(loop_->RemoveTimeout(timer), 0);
  ASSERT_TRUE(Eventually([&] { return chained.freed == 1; }, 10s));
  EXPECT_EQ(freeing.freed, 1);
  EXPECT_EQ(freeing.freed_on.load(), loop_thread_.load());
}

TEST_F(EventLoopTest, ThreadsAddUpdateAndRemoveWhileTheLoopRuns) {
  Start();
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<Probe*> probes;
  for (int i = 0; i < kThreads * kRounds; ++i) probes.push_back(&NewProbe());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Pipe pipe;
        pipe.Write();
        const EventLoop::ServedThread served(*loop_);
        for (int i = 0; i < kRounds; ++i) {
          Probe& probe = *probes[static_cast<std::size_t>(t * kRounds + i)];
          const int timer = AddTimer(0, probe);
          const int watch = AddHandle(pipe.read_end(), VIR_EVENT_HANDLE_READABLE, probe);
          loop_->UpdateTimeout(timer, i % 3 == 0 ? -1 : 1);
          loop_->UpdateHandle(watch, i % 2 == 0 ? 0 : VIR_EVENT_HANDLE_READABLE);
          EXPECT_EQ(loop_->RemoveTimeout(timer), 0);
          EXPECT_EQ(loop_->RemoveHandle(watch), 0);
        }
        TwoPasses();  // the loop freed what this thread removed before its pipe closes
      });
    }
  }
  ASSERT_TRUE(Eventually(
      [&] { return std::all_of(probes.begin(), probes.end(), [](Probe* probe) { return probe->freed == 2; }); }, 10s));
  TwoPasses();
  EXPECT_TRUE(std::all_of(probes.begin(), probes.end(), [](Probe* probe) { return probe->freed == 2; }));
}

TEST_F(EventLoopTest, OneThreadRunsItAtATimeAndEachStopsWhenAsked) {
  Start();
  Probe& ticks = NewProbe();
  std::atomic<std::thread::id> ran_on;
  ticks.action = [&](int, int) { ran_on = std::this_thread::get_id(); };
  const int timer = AddTimer(0, ticks);
  ASSERT_TRUE(ticks.fired.WaitFor(1));
  const auto first_runner = loop_thread_.load();

  std::atomic<std::thread::id> second_runner;
  std::jthread second([&](const std::stop_token& stop) {
    second_runner = std::this_thread::get_id();
    loop_->Run(stop);
  });
  std::optional<std::jthread> waiting_only;
  waiting_only.emplace([&](const std::stop_token& stop) { loop_->Run(stop); });
  waiting_only.reset();  // stopped while it waits for its turn

  ASSERT_TRUE(ticks.fired.WaitFor(ticks.Calls() + 3));
  EXPECT_EQ(ran_on.load(), first_runner);
  StopLoop();  // the first runner leaves and the second takes over
  const auto before = ticks.Calls();
  ASSERT_TRUE(ticks.fired.WaitFor(before + 3));
  EXPECT_EQ(ran_on.load(), second_runner.load());

  // Removed while nobody runs it: freed when a runner comes.
  second.request_stop();
  second.join();
  EXPECT_EQ(loop_->RemoveTimeout(timer), 0);
  EXPECT_EQ(ticks.freed, 0);
  Start();
  ASSERT_TRUE(Eventually([&] { return ticks.freed == 1; }, 10s));
}

TEST(EventLoop, FreesTheDataOfWhatIsStillRegisteredWhenItGoes) {
  Probe handle_probe;
  Probe timer_probe;
  Pipe pipe;
  {
    auto loop = EventLoop::Open().value();
    const EventLoop::ServedThread served(*loop);
    ASSERT_GE(loop->AddHandle(pipe.read_end(), VIR_EVENT_HANDLE_READABLE, Probe::OnHandle, &handle_probe, Probe::Free),
              1);
    ASSERT_GE(loop->AddTimeout(10, Probe::OnTimer, &timer_probe, Probe::Free), 1);
  }
  EXPECT_EQ(handle_probe.freed, 1);
  EXPECT_EQ(timer_probe.freed, 1);
}

}  // namespace
}  // namespace corvane::testing
