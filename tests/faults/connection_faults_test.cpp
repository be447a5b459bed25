// Many idle clients, and clients that vanish in the middle of real scrapes' answers, send bytes that are
// no HTTP or headers past the HTTP layer's limit: no crash, new scrapes still answered, and the service
// back to the descriptors and threads it had before.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "faults.hpp"
#include "support/corvane.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

TEST(ConnectionFaults, FiveHundredIdleConnectionsNeitherDelayScrapesNorShutdown) {
  RaiseDescriptorLimit(2048);
  Corvane corvane;
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(corvane.port()));
    ASSERT_TRUE(idle.back()->connected());
    // Half of them were answered once and kept alive, half never said a word.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->Request("GET", "/metrics"));
    }
  }

  for (int i = 0; i < 20; ++i) {
    const auto answer = HttpConnection(corvane.port(), 5s).Request("GET", "/metrics");
    ASSERT_TRUE(answer) << "scrape " << i << " on a new connection was not answered";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(ExpositionFault(answer->body), "");
  }

  corvane.process().Signal(SIGTERM);
  EXPECT_EQ(corvane.process().Wait(5s), 0);
  EXPECT_THAT(corvane.Log(), HasSubstr("Server gracefully stopped"));
  for (auto& connection : idle) EXPECT_TRUE(connection->WaitClosed(1s));
}

// Makes the next close of `connection` a reset: the client is gone at once, unread data and all.
void ResetOnClose(HttpConnection& connection) {
  const linger abort{1, 0};
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

std::string Get(const std::string& headers = "") { return "GET /metrics HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n"; }

struct MisbehaviourCase {
  const char* name;
  // Does one client's misdeed against the service on `port`; `scrapes` counts its scrapes so far.
  std::function<void(int port, const std::function<std::size_t()>& scrapes)> act;
};

void PrintTo(const MisbehaviourCase& tested, std::ostream* out) { *out << tested.name; }

// Real scrapes of the sandbox libvirtd, so that answers are computed while clients misbehave.
class Misbehaving : public ::testing::TestWithParam<MisbehaviourCase> {
 protected:
  void SetUp() override {
    if (!DaemonAnswers()) {
      GTEST_SKIP() << "no libvirtd answers on qemu:///system; start the sandbox first: scripts/sandbox-hypervisor up 3";
    }
  }
};

TEST_P(Misbehaving, LeavesNoDescriptorThreadOrLibvirtConnectionBehind) {
  Corvane corvane({.libvirt_uri = kSystemUri});
  const pid_t pid = corvane.process().pid();
  ASSERT_TRUE(corvane.Get("/metrics"));
  const Footprint baseline = SettledFootprint(pid);
  const auto scrapes = [&] { return Count(corvane.Log(), "Connecting to libvirt URI"); };

  for (int round = 0; round < 10; ++round) GetParam().act(corvane.port(), scrapes);

  EXPECT_TRUE(Eventually([&] { return FootprintOf(pid).Within(baseline); }))
      << "descriptors " << FootprintOf(pid).descriptors << " of " << baseline.descriptors << ", threads "
      << FootprintOf(pid).threads << " of " << baseline.threads;
  EXPECT_TRUE(Eventually([&] { return LibvirtdClientPids().count(pid) == 0; }));
  const auto after = corvane.Get("/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(after) << corvane.process().Stderr();
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(corvane.process().Wait(0ms), std::nullopt);
}

// Sends `requests`, then resets the connection once the service has started `taken` of their scrapes.
void ResetAfterScrapesBegan(int port, const std::function<std::size_t()>& scrapes, const std::string& requests,
                            std::size_t taken) {
  HttpConnection connection(port);
  // A small receive window, so that answers back up on the service's side while nobody reads them.
  const int small = 4096;
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const auto before = scrapes();
  ASSERT_TRUE(connection.SendRaw(requests));
  ASSERT_TRUE(Eventually([&] { return scrapes() >= before + taken; }));
  ResetOnClose(connection);
}

std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// Sends a scrape with `headers` past the HTTP layer's limit, which it refuses with 431.
void ExpectHeadersRefused(int port, const std::string& headers) {
  HttpConnection connection(port);
  connection.SendRaw(Get(headers));
  const auto answer = connection.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, Misbehaving,
    ::testing::Values(
        // Gone while its scrape still runs, with the answer not yet written.
        MisbehaviourCase{"ResetDuringTheScrape",
                         [](int port, const auto& scrapes) { ResetAfterScrapesBegan(port, scrapes, Get(), 1); }},
        MisbehaviourCase{"ResetDuringAGzipScrape",
                         [](int port, const auto& scrapes) {
                           ResetAfterScrapesBegan(port, scrapes, Get("Accept-Encoding: gzip\r\n"), 1);
                         }},
        // Many answers pipelined and none read: writes back up and fail when the client goes.
        MisbehaviourCase{"ResetWithPipelinedAnswersUnread",
                         [](int port, const auto& scrapes) {
                           ResetAfterScrapesBegan(port, scrapes, Repeated(Get("Accept-Encoding: gzip\r\n") + Get(), 8),
                                                  8);
                         }},
        // Reads the start of the answer and leaves.
        MisbehaviourCase{"LeavesAfterTheStatusLine",
                         [](int port, const auto&) {
                           HttpConnection connection(port);
                           ASSERT_TRUE(connection.SendRaw(Get()));
                           char start[12];
                           ASSERT_EQ(::recv(connection.fd(), start, sizeof start, MSG_WAITALL),
                                     static_cast<ssize_t>(sizeof start));
                           ResetOnClose(connection);
                         }},
        MisbehaviourCase{"RandomBytes",
                         [](int port, const auto&) {
                           static unsigned seed = 1;
                           HttpConnection connection(port);
                           connection.SendRaw(RandomBytes(64 * 1024, seed++));
                           connection.WaitClosed(5s);
                         }},
        MisbehaviourCase{"GarbageAfterAGoodRequest",
                         [](int port, const auto&) {
                           HttpConnection connection(port);
                           ASSERT_TRUE(connection.Request("GET", "/metrics"));
                           connection.SendRaw(std::string("\0\r\n\r\nPUT\x01 /\r\n\r\n", 16));
                           connection.WaitClosed(5s);
                         }},
        // Header past the limit, as one field and as very many small ones.
        MisbehaviourCase{
            "OneHugeHeader",
            [](int port, const auto&) { ExpectHeadersRefused(port, "X-Big: " + std::string(2 << 20, 'a') + "\r\n"); }},
        MisbehaviourCase{
            "ManySmallHeaders",
            [](int port, const auto&) { ExpectHeadersRefused(port, Repeated("X-Many: 0123456789abcdef\r\n", 60000)); }},
        MisbehaviourCase{"HeaderPastTheLimitThenGone",
                         [](int port, const auto&) {
                           HttpConnection connection(port);
                           connection.SendRaw("GET /metrics HTTP/1.1\r\nX-Big: " + std::string(1200 * 1024, 'b'));
                           ResetOnClose(connection);
                         }}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace corvane::testing
