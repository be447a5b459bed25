// The HTTP layer over real loopback sockets: whatever a handler throws gives a 500 and is reported; at the bound a new
// connection takes the place of the one unused the longest, never of one being served; failing accepts are
// retried after a pause.

#include "lib/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/recorder.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::HttpConnection;
using Kind = ConnectionEvent::Kind;

// The events the HTTP layer reported, as its owner would receive them.
class Events {
 public:
  EventSink Sink() {
    return [this](const ConnectionEvent& event) { recorder_.Add(event); };
  }
  std::size_t Count(Kind kind) { return recorder_.Count(OfKind(kind)); }
  bool WaitFor(Kind kind, std::size_t count) { return recorder_.WaitFor(OfKind(kind), count); }
  std::string Details() {
    std::string all;
    for (const auto& event : recorder_.Seen()) all += event.detail + "\n";
    return all;
  }

 private:
  static std::function<bool(const ConnectionEvent&)> OfKind(Kind kind) {
    return [kind](const ConnectionEvent& event) { return event.kind == kind; };
  }
  testing::Recorder<ConnectionEvent> recorder_;
};

// An HTTP server on a loopback port the system picks, serving on a thread of its own until the fixture ends.
class ServingServer {
 public:
  explicit ServingServer(Handler handler, Limits limits = {}, EventSink events = {}, TlsContextSource tls = {})
      : server_("127.0.0.1:0", std::move(handler), limits, std::move(events), std::move(tls)) {
    server_.ObservePhases([this](Phase phase) { phases_.Add(phase); });
    serving_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    EXPECT_TRUE(testing::Eventually([this] { return server_.ListeningPort().has_value(); }, 10s));
    port_ = server_.ListeningPort().value_or(0);
  }
  ~ServingServer() {
    EXPECT_EQ(server_.Shutdown(std::chrono::steady_clock::now() + 1s), ShutdownResult::kCompleted);
    serving_.join();
    EXPECT_EQ(result_, std::nullopt);
  }
  ServingServer(const ServingServer&) = delete;
  ServingServer& operator=(const ServingServer&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }

  // Served once and then idle: waits until the server has marked the connection idle, just after its
  // answer went out, which nothing shows the client.
  bool Served(HttpConnection& connection) {
    const auto is_idle = [](Phase phase) { return phase == Phase::kIdle; };
    const std::size_t idle_before = phases_.Count(is_idle);
    const auto answer = connection.Request("GET", "/");
    return answer && answer->status == 200 && phases_.WaitFor(is_idle, idle_before + 1);
  }

 private:
  testing::Recorder<Phase> phases_;
  Server server_;
  int port_ = 0;
  MaybeError result_;
  std::thread serving_;
};

void Answer(const Request&, Response& response) { response.body = "fine"; }

// Sends the rest of a request begun with its request line only and expects it answered.
void ExpectAnsweredOnceFinished(HttpConnection& begun) {
  ASSERT_TRUE(begun.SendRaw("Host: x\r\n\r\n"));
  const auto answer = begun.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

struct NotAnException {};

TEST(HttpServer, AConnectionWithoutTlsSettingsInForceIsClosedUnansweredAndSaid) {
  Events events;
  ServingServer server(Answer, {}, events.Sink(), [] { return nullptr; });
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(connection.WaitClosed(5s));
  ASSERT_TRUE(events.WaitFor(Kind::kHandshakeFailed, 1));
  EXPECT_THAT(events.Details(), HasSubstr("TLS handshake error from 127.0.0.1:"));
  EXPECT_THAT(events.Details(), HasSubstr(": no TLS settings in force"));
}

TEST(HttpServer, ListeningPortIsKnownOnlyWhileTheListenerIsOpen) {
  Server server("127.0.0.1:0", Answer);
  EXPECT_EQ(server.ListeningPort(), std::nullopt);
  MaybeError result;
  std::thread serving([&] { result = server.ListenAndServe(); });
  ASSERT_TRUE(Eventually([&] { return server.ListeningPort().has_value(); }, 10s));
  const int port = *server.ListeningPort();
  EXPECT_GT(port, 0);
  const auto answer = testing::Fetch(port, "GET", "/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "fine");
  EXPECT_EQ(server.Shutdown(std::chrono::steady_clock::now() + 1s), ShutdownResult::kCompleted);
  serving.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(server.ListeningPort(), std::nullopt);
}

TEST(HttpServer, WhateverAHandlerThrowsGivesA500IsReportedOnceAndTheConnectionGoesOn) {
  Events events;
  ServingServer server(
      [](const Request& request, Response& response) {
        if (request.path == "/int") throw 42;
        if (request.path == "/struct") throw NotAnException{};
        if (request.path == "/std" || request.path == "/a\nb") throw std::runtime_error("broken");
        response.body = "fine";
      },
      {}, events.Sink());
  HttpConnection connection(server.port());
  const std::pair<const char*, const char*> cases[] = {
      {"/int", R"("/int": unknown exception)"},
      {"/struct", R"("/struct": unknown exception)"},
      {"/std", R"("/std": broken)"},
      {"/a%0Ab", R"("/a\nb": broken)"},
  };
  std::string reported;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [path, detail] = cases[i];
    const auto answer = connection.Request("GET", path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 500) << path;
    EXPECT_EQ(answer->body, "500 Internal Server Error") << path;
    // Reported before the answer goes out: the client holding it means the report is in.
    EXPECT_EQ(events.Count(Kind::kHandlerFailed), i + 1) << path;
    reported += std::string(detail) + "\n";
  }
  const auto after = connection.Request("GET", "/ok");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "fine");
  EXPECT_EQ(events.Details(), reported);
}

TEST(HttpServer, AtTheBoundTheConnectionIdleLongestMakesRoom) {
  Events events;
  ServingServer server(Answer, {.connections = 2}, events.Sink());
  HttpConnection first(server.port(), 5s);
  ASSERT_TRUE(server.Served(first));
  HttpConnection second(server.port(), 5s);
  ASSERT_TRUE(server.Served(second));

  HttpConnection third(server.port(), 5s);
  ASSERT_TRUE(server.Served(third));
  EXPECT_TRUE(first.WaitClosed(5s));
  EXPECT_TRUE(server.Served(second));
  EXPECT_EQ(events.Count(Kind::kEvicted), 1u) << events.Details();
}

TEST(HttpServer, AnIdleConnectionGoesBeforeOneWaitingForItsRequestHoweverLong) {
  ServingServer server(Answer, {.connections = 2});
  HttpConnection waiting(server.port(), 5s);
  ASSERT_TRUE(waiting.SendRaw("GET / HTTP/1.1\r\n"));
  HttpConnection idle(server.port(), 5s);
  ASSERT_TRUE(server.Served(idle));

  HttpConnection newcomer(server.port(), 5s);
  ASSERT_TRUE(server.Served(newcomer));
  EXPECT_TRUE(idle.WaitClosed(5s));
  ExpectAnsweredOnceFinished(waiting);
}

TEST(HttpServer, WithNoneIdleTheConnectionWaitingLongestForItsHeaderGoes) {
  ServingServer server(Answer, {.connections = 2});
  HttpConnection silent(server.port(), 5s);  // has sent nothing yet: it counts as waiting
  HttpConnection halfway(server.port(), 5s);
  ASSERT_TRUE(halfway.SendRaw("GET / HTTP/1.1\r\n"));

  HttpConnection newcomer(server.port(), 5s);
  ASSERT_TRUE(server.Served(newcomer));
  EXPECT_TRUE(silent.WaitClosed(5s));
  ExpectAnsweredOnceFinished(halfway);
}

TEST(HttpServer, AConnectionBeingServedIsNeverClosedAndANewOneIsRefusedInstead) {
  Events events;
  std::latch entered(1);
  std::latch release(1);
  ServingServer server(
      [&](const Request&, Response& response) {
        entered.count_down();
        release.wait();
        response.body = "late but whole";
      },
      {.connections = 1}, events.Sink());
  std::optional<testing::HttpResponse> slow;
  std::thread scrape([&] { slow = HttpConnection(server.port(), 10s).Request("GET", "/"); });
  entered.wait();

  HttpConnection refused(server.port(), 5s);
  EXPECT_TRUE(refused.WaitClosed(5s));
  EXPECT_TRUE(Eventually([&] { return events.Count(Kind::kRefused) == 1; }));
  EXPECT_THAT(events.Details(), HasSubstr("all 1 open connections are busy"));

  release.count_down();
  scrape.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "late but whole");
}

// Raw client sockets, made before the descriptors run out and connected after.
int UnconnectedSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool Connect(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST(HttpServer, AcceptingWithoutDescriptorsLeftIsRetriedAfterAPauseUntilOneIsFree) {
  Events events;
  ServingServer server(Answer, {}, events.Sink());
  const int client = UnconnectedSocket();
  ASSERT_GE(client, 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  const auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(Connect(client, server.port()));
  const bool failed_twice = Eventually([&] { return events.Count(Kind::kAcceptFailed) >= 2; }, 10s, 1ms);
  // Pauses of 5, 10, 20, 40, 80 ms and so on: five failures in the first 100 ms, eight if this thread
  // wakes half a second late, where a spinning listener would fail thousands of times.
  std::this_thread::sleep_until(connected + 100ms);
  const std::size_t failures = events.Count(Kind::kAcceptFailed);
  const std::string details = events.Details();
  // Checked once descriptors are free again: the sanitizers' runtime needs one to check or report anything.
  for (int fd : fillers) ::close(fd);
  EXPECT_TRUE(failed_twice) << details;
  EXPECT_LE(failures, 8u) << details;
  EXPECT_THAT(details, HasSubstr("too many open files; retrying in 5ms"));

  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nfine"));
  ::close(client);
}

}  // namespace
}  // namespace corvane::http
