/*
 * A one-thread HTTP server on the loopback interface that remembers the headers of the latest
 * request. The constructor opens the socket and starts Serve, which takes one connection at a time
 * and hands it to Answer. Answer stores the parsed headers in `last_` under `mu_`, where
 * WaitForRequest polls for them from the test's thread.
 */
#include "e2e/header_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/poll.hpp"

namespace corvane::testing {
namespace {

constexpr std::string_view kExposition = "# TYPE recorder_up gauge\nrecorder_up 1\n";

std::string Lower(std::string text) {
  // std::tolower is undefined for negative char values, hence the unsigned parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

HeaderRecorder::Headers ParseHeaders(const std::string& head) {
  HeaderRecorder::Headers headers;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // the request line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value_start = line.find_first_not_of(' ', colon + 1);
    // "Accept: text/plain" is stored as "accept" with "text/plain"; a repeated name overwrites the
    // earlier value.
    headers[Lower(line.substr(0, colon))] = value_start == std::string::npos ? "" : line.substr(value_start);
  }
  return headers;
}

}  // namespace

HeaderRecorder::HeaderRecorder() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 at bind, so the kernel picks a free one, and getsockname writes it back
  // into `address`.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("header recorder: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since Serve uses the listening socket at once.
  server_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
}

HeaderRecorder::~HeaderRecorder() {
  server_.request_stop();
  if (server_.joinable()) server_.join();
  ::close(listener_);
}

void HeaderRecorder::Serve(const std::stop_token& stop) {
  // Polling with a short time-out lets the destructor end the loop without closing the socket under it.
  while (!stop.stop_requested()) {
    pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
    // A time-out or an error leads back to the stop check, so an idle server notices a stop within
    // about 50 ms.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Answer(connection);
    ::close(connection);
  }
}

void HeaderRecorder::Answer(int connection) {
  // Limits each recv to 5 s, so a silent client cannot block the only thread, and with it the
  // destructor's join, for good.
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head;
  char chunk[4096];
  // The blank line may arrive split over two reads, so the whole head is searched each time.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    // On a close, error or time-out the client gets no answer and `last_` keeps its earlier value.
    if (n <= 0) return;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    // Stored before the answer is sent, so a client that has its response can count on the headers
    // being recorded.
    last_ = ParseHeaders(head.substr(0, head.find("\r\n\r\n")));
  }
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                             std::to_string(kExposition.size()) + "\r\nConnection: close\r\n\r\n" +
                             std::string(kExposition);
  ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// `last_` is never cleared, so a request from before the call satisfies the wait; nullopt means
// none was recorded in time.
std::optional<HeaderRecorder::Headers> HeaderRecorder::WaitForRequest(std::chrono::milliseconds timeout) {
  std::optional<Headers> last;
  Eventually(
      [&] {
        const std::lock_guard lock(mu_);
        last = last_;
        return last.has_value();
      },
      timeout, std::chrono::milliseconds(20));
  return last;
}

}  // namespace corvane::testing
