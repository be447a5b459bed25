// Malformed and misbehaving clients against the real binary: an answer from the HTTP layer or a closed
// connection, never a crash, and the service keeps serving.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/corvane.hpp"
#include "support/footprint.hpp"
#include "support/poll.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts its own server process, misuses it through raw HttpConnection objects, and then
// judges the damage from outside. BadRequestCase feeds the parameterised suite, whose body sends
// one case's bytes, checks the status if one is expected, waits for the close, and ends with an
// ordinary GET. The other two tests use many connections instead: one drops them unread and
// compares the process's footprint with an earlier reading, the other keeps them idle across
// SIGTERM and checks the exit.
struct BadRequestCase {
  std::string name;
  std::string bytes;
  int status;  // 0: the client then stops sending, and the server just closes
};

class BadRequests : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(BadRequests, AreRefusedAndTheServiceGoesOn) {
  Corvane corvane;
  {
    // The block destroys this connection before the follow-up GET, so that request is judged on
    // its own.
    HttpConnection connection(corvane.port());
    ASSERT_TRUE(connection.SendRaw(GetParam().bytes));
    if (GetParam().status == 0) connection.CloseWrite();
    if (GetParam().status != 0) {
      auto response = connection.ReadResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, GetParam().status);
    }
    EXPECT_TRUE(connection.WaitClosed(5s));
  }
  auto after = corvane.Get("/metrics");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// 2 << 20 makes a header value of 2,097,152 bytes. The 413 case announces 99999999 bytes but sends
// none, so the refusal must come from the declared length alone.
INSTANTIATE_TEST_SUITE_P(
    Http, BadRequests,
    ::testing::Values(
        BadRequestCase{"garbage", "\x01\x02 this is not http\r\n\r\n", 400},
        BadRequestCase{"bad_version", "GET /metrics HTTP/9\r\n\r\n", 400},
        BadRequestCase{"header_too_large",
                       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
        BadRequestCase{"body_too_large", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", 413},
        BadRequestCase{"body_cut_short", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0}),
    [](const auto& test) { return test.param.name; });

TEST(HttpRobustness, ClientsThatVanishLeaveNoDescriptorOrThreadBehind) {
  Corvane corvane;
  ASSERT_TRUE(corvane.Get("/metrics"));
  pid_t pid = corvane.process().pid();
  // Taken after one served request, so that whatever the first scrape sets up is already in the
  // baseline.
  const Footprint before = SettledFootprint(pid);

  for (int i = 0; i < 20; ++i) {
    HttpConnection connection(corvane.port());
    connection.SendRaw("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");  // and leave without reading
  }
  for (int i = 0; i < 20; ++i) {
    HttpConnection connection(corvane.port());
    connection.SendRaw("GET /metr");  // half a request line
  }
  for (int i = 0; i < 5; ++i) {
    HttpConnection connection(corvane.port());
    connection.SendRaw("garbage\r\n\r\n");
  }

  // Polled, because the server notices departed clients in its own time. The message is built only
  // on failure and reads the figures anew.
  EXPECT_TRUE(Eventually([&] { return FootprintOf(pid).Within(before); }, 10s))
      << "descriptors " << FootprintOf(pid).descriptors << " (" << before.descriptors << " before), threads "
      << FootprintOf(pid).threads << " (" << before.threads << " before)";
  auto after = corvane.Get("/metrics");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(HttpRobustness, IdleKeepAliveConnectionsDoNotDelayShutdown) {
  Corvane corvane;
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(corvane.port()));
    // An answered request per connection makes them idle keep-alive ones, not ones still awaiting
    // their first request.
    ASSERT_TRUE(idle.back()->Request("GET", "/metrics"));
  }
  auto fresh = corvane.Get("/metrics");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);

  corvane.process().Signal(SIGTERM);
  EXPECT_EQ(corvane.process().Wait(5s), 0);
  EXPECT_THAT(corvane.Log(), ::testing::HasSubstr("Server gracefully stopped"));
  for (auto& connection : idle) EXPECT_TRUE(connection->WaitClosed(1s));
}

}  // namespace
}  // namespace corvane::testing
