#pragma once
// One scraper's keep-alive connection to a loopback server: the tests' HTTP client (support/http_client.hpp),
// request after request on the same socket, opened on the first exchange and opened anew after the server
// asked to close it or an exchange failed.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "support/http_client.hpp"

namespace corvane::load {

// What the load driver keeps of one answer.
struct Answer {
  int status = 0;
  std::size_t body_bytes = 0;
};

class KeepAliveConnection {
 public:
  // Connects lazily, on the first exchange; `timeout` bounds every send and every read.
  KeepAliveConnection(std::string host, int port, std::chrono::seconds timeout);

  // Sends `request` (a complete HTTP/1.1 request) and reads its answer.
  Result<Answer> Exchange(const std::string& request);

 private:
  // The reason of the failed exchange; the next one starts on a new connection, as the stream's position
  // is unknown.
  Error Fail();

  std::string host_;
  int port_;
  std::chrono::seconds timeout_;
  std::optional<testing::HttpConnection> connection_;
};

}  // namespace corvane::load
