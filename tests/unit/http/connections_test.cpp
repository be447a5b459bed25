// The connection table with real sockets and threads whose end the test holds back: admission at the bound
// closes a connection without waiting for its thread, the closed ones still ending keep their places up to
// the closing margin, and only once that is taken does admission wait, for the first of them to end.

#include "lib/http/connections.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/http/connection_bound.hpp"
#include "support/poll.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using Refusal = ConnectionTable::Refusal;

// The threads of this process.
std::size_t Threads() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// Holds back every thread that reaches it until it opens.
class Gate {
 public:
  void Open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    opened_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A table whose connections are socket pairs: the table's end is served by a thread that reads until the
// table closes it, then waits at the gate before it finishes; the test keeps the client's end.
class HeldConnections : public ::testing::Test {
 protected:
  static constexpr std::size_t kBound = 2;

  ~HeldConnections() override {
    start_.Open();
    gate_.Open();
    table_.CloseAll();
    for (int fd : clients_) ::close(fd);
  }

  // `held`: the connection's thread does not read until `start_` opens, as one that has not run yet on a
  // busy host.
  ConnectionTable::Admission Admit(bool held = false) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    clients_.push_back(ends[1]);
    auto admission = table_.Admit(ends[0]);
    if (!admission.slot) {
      ::close(ends[0]);
      return admission;
    }
    auto thread = StackThread::Start(64 * 1024, [this, slot = admission.slot, fd = ends[0], held] {
      if (held) start_.Pass();
      for (char byte; ::recv(fd, &byte, 1, 0) > 0;) {
      }
      gate_.Pass();
      table_.Finish(*slot, [fd] { ::close(fd); });
    });
    EXPECT_TRUE(thread) << thread.error().message();
    if (thread) table_.Attach(*admission.slot, std::move(*thread));
    return admission;
  }

  // Whether the server closed the connection whose client end is the `i`th admitted: both ways, or (closed
  // to admit another) its reading side, which a byte sent to it finds.
  [[nodiscard]] bool Closed(std::size_t i) const {
    char byte;
    if (::recv(clients_[i], &byte, 1, MSG_DONTWAIT) == 0) return true;
    return ::send(clients_[i], "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EPIPE;
  }

  Gate start_;
  Gate gate_;
  ConnectionTable table_{kBound};
  std::vector<int> clients_;
};

TEST_F(HeldConnections, AtTheBoundANewConnectionIsAdmittedWhileTheOneClosedForItIsStillEnding) {
  ASSERT_TRUE(Admit().slot);
  ASSERT_TRUE(Admit().slot);
  const auto third = Admit();
  ASSERT_TRUE(third.slot);
  EXPECT_TRUE(third.evicted);
  EXPECT_TRUE(Closed(0)) << "the connection waiting longest";
  EXPECT_FALSE(Closed(1));
}

// A scrape whose whole request already waits in its socket, its thread not run yet, is older than the
// flood behind it; the half-sent connection of the flood is the one closed, not the scrape.
TEST_F(HeldConnections, AWaitingConnectionWhoseWholeRequestIsInItsSocketIsClosedLast) {
  ASSERT_TRUE(Admit(/*held=*/true).slot);
  constexpr std::string_view kRequest = "GET /metrics HTTP/1.1\r\nHost: corvane\r\n\r\n";
  ASSERT_EQ(::send(clients_[0], kRequest.data(), kRequest.size(), 0), static_cast<ssize_t>(kRequest.size()));
  ASSERT_TRUE(Admit().slot);
  ASSERT_EQ(::send(clients_[1], "GET /", 5, 0), 5);

  const auto third = Admit(/*held=*/true);
  ASSERT_TRUE(third.slot);
  EXPECT_TRUE(third.evicted);
  EXPECT_FALSE(Closed(0)) << "the request waiting whole in its socket";
  EXPECT_TRUE(Closed(1)) << "the half-sent one";

  // With only whole requests waiting, the oldest goes, as before.
  ASSERT_EQ(::send(clients_[2], kRequest.data(), kRequest.size(), 0), static_cast<ssize_t>(kRequest.size()));
  EXPECT_TRUE(Admit().evicted);
  EXPECT_TRUE(Closed(0));
}

// A thread that has just read a whole request, and not yet said so, leaves an empty socket behind: its
// connection looks like one still waiting for its header and can be the one closed for a new one. It is
// closed for reading only, and the request it holds is still answered.
TEST_F(HeldConnections, AConnectionClosedWhileItsThreadHoldsAWholeRequestIsStillAnswered) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  clients_.push_back(ends[1]);
  const auto reading = table_.Admit(ends[0]);
  ASSERT_TRUE(reading.slot);
  constexpr std::string_view kRequest = "GET /metrics HTTP/1.1\r\nHost: corvane\r\n\r\n";
  ASSERT_EQ(::send(ends[1], kRequest.data(), kRequest.size(), 0), static_cast<ssize_t>(kRequest.size()));
  std::array<char, 128> request{};
  ASSERT_EQ(::recv(ends[0], request.data(), request.size(), 0), static_cast<ssize_t>(kRequest.size()));

  ASSERT_TRUE(Admit().slot);
  ASSERT_TRUE(Admit().evicted);
  EXPECT_TRUE(table_.Busy(*reading.slot)) << "the request read whole is served";
  ASSERT_EQ(::send(ends[0], "HTTP/1.1 200 OK", 15, MSG_NOSIGNAL), 15) << "its answer can be written";
  std::array<char, 16> answer{};
  EXPECT_EQ(::recv(ends[1], answer.data(), answer.size(), 0), 15);
  EXPECT_FALSE(table_.Idle(*reading.slot)) << "and then it ends";
  table_.Finish(*reading.slot, [fd = ends[0]] { ::close(fd); });
}

TEST_F(HeldConnections, WithTheClosingMarginTakenAdmissionWaitsForTheFirstClosedConnectionToEnd) {
  const std::size_t margin = ClosingMargin(kBound);
  ASSERT_EQ(table_.margin(), margin);
  for (std::size_t i = 0; i < kBound + margin; ++i) ASSERT_TRUE(Admit().slot) << i;
  for (std::size_t i = 0; i < margin; ++i) EXPECT_TRUE(Closed(i)) << i;
  for (std::size_t i = margin; i < margin + kBound; ++i) EXPECT_FALSE(Closed(i)) << "still open: " << i;

  auto admitting = std::async(std::launch::async, [&] { return Admit(); });
  EXPECT_EQ(admitting.wait_for(200ms), std::future_status::timeout) << "admitted beyond the closing margin";
  gate_.Open();
  const auto admitted = admitting.get();
  EXPECT_TRUE(admitted.slot);
  EXPECT_TRUE(admitted.evicted);
  EXPECT_TRUE(Closed(margin)) << "the open connection waiting longest";
}

TEST_F(HeldConnections, ClosingEverythingJoinsTheThreadsStillEnding) {
  std::thread([] {}).join();  // ThreadSanitizer's runtime starts a thread of its own with the first one
  const std::size_t threads = Threads();
  for (std::size_t i = 0; i < kBound + 3; ++i) ASSERT_TRUE(Admit().slot);
  table_.BeginShutdown();
  EXPECT_EQ(Admit().refusal, Refusal::kStopping);
  for (std::size_t i = 0; i < kBound + 3; ++i) EXPECT_TRUE(Closed(i)) << i;
  auto closing = std::async(std::launch::async, [&] { table_.CloseAll(); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "closing waits for the threads still ending";
  gate_.Open();
  closing.get();
  // A joined thread leaves the task list a moment after its join returns.
  EXPECT_TRUE(testing::Eventually([&] { return Threads() == threads; }, 5s)) << Threads() << " of " << threads;
}

}  // namespace
}  // namespace corvane::http
