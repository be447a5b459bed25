// The HTTP layer over real loopback sockets: whatever a handler throws gives a 500 and the server goes on.

#include "lib/http/server.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::HttpConnection;

// An HTTP server on a free loopback port, serving on a thread of its own until the fixture ends.
class ServingServer {
 public:
  explicit ServingServer(Handler handler, Limits limits = {}, EventSink events = {})
      : port_(FreePort()), server_("127.0.0.1:" + std::to_string(port_), std::move(handler), limits, std::move(events)) {
    serving_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    EXPECT_TRUE(testing::WaitForPort(port_, 10s));
  }
  ~ServingServer() {
    EXPECT_EQ(server_.Shutdown(std::chrono::steady_clock::now() + 1s), ShutdownResult::kCompleted);
    serving_.join();
    EXPECT_EQ(result_, std::nullopt);
  }
  ServingServer(const ServingServer&) = delete;
  ServingServer& operator=(const ServingServer&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }

 private:
  int port_;
  Server server_;
  MaybeError result_;
  std::thread serving_;
};

struct NotAnException {};

TEST(HttpServer, WhateverAHandlerThrowsGivesA500AndTheConnectionGoesOn) {
  ServingServer server([](const Request& request, Response& response) {
    if (request.path == "/int") throw 42;
    if (request.path == "/struct") throw NotAnException{};
    if (request.path == "/std") throw std::runtime_error("broken");
    response.body = "fine";
  });
  HttpConnection connection(server.port());
  for (const char* path : {"/int", "/struct", "/std"}) {
    const auto answer = connection.Request("GET", path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 500) << path;
    EXPECT_EQ(answer->body, "500 Internal Server Error") << path;
  }
  const auto after = connection.Request("GET", "/ok");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "fine");
}

}  // namespace
}  // namespace corvane::http
