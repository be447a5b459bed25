#pragma once
// One keep-alive HTTP/1.1 client connection to a loopback server: request after request on the same
// socket, each answer read in full (framed by Content-Length) before the next request goes out.

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.hpp"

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
  ~KeepAliveConnection();
  KeepAliveConnection(const KeepAliveConnection&) = delete;
  KeepAliveConnection& operator=(const KeepAliveConnection&) = delete;

  // Sends `request` (a complete HTTP/1.1 request) and reads its answer. Opens a new connection when
  // there is none: at first, after the server asked to close, or after a failed exchange.
  Result<Answer> Exchange(const std::string& request);

 private:
  MaybeError Connect();
  MaybeError SendAll(const std::string& bytes);
  Result<Answer> ReadAnswer();
  // Reads more bytes into buffer_; an error at end of stream or on a failed read.
  MaybeError Fill();
  void Close() noexcept;

  std::string host_;
  int port_;
  std::chrono::seconds timeout_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace corvane::load
