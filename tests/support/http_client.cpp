/*
 * Opens one blocking IPv4 TCP connection and speaks just enough HTTP/1.1 over it for tests.
 * Request writes a whole request and hands over to ReadResponse, which pulls bytes through Fill
 * into buffer_ and cuts one answer off the front. Bytes behind that answer stay in buffer_ for the
 * next read, so several answers can follow one another on a connection. Socket failures are not
 * thrown: they come back as false or nullopt with the reason in error_, which later successes do
 * not clear.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"

namespace corvane::testing {
namespace {

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> HttpResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

HttpConnection::HttpConnection(int port, std::chrono::milliseconds timeout)
    : HttpConnection("127.0.0.1", port, timeout) {}

// Does not throw when the connection fails: fd_ then stays -1, connected() is false and error_
// holds the reason.
HttpConnection::HttpConnection(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error_ = "not an IPv4 address: " + host;
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = ErrnoText("socket");
    return;
  }
  // Splits the milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // timeout of zero means no limit to the kernel. The options are set before connect because on
  // Linux the send timeout bounds connect as well.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Requests are written whole: sending at once keeps Nagle's delay out of the load drivers' latencies.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before close, which may overwrite errno.
    error_ = ErrnoText("connect");
    ::close(fd);
    return;
  }
  fd_ = fd;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// send may accept only part of the bytes, so the loop goes on from `sent` until all are out.
// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE could
// end the whole test program.
bool HttpConnection::SendRaw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = ErrnoText("send");
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void HttpConnection::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// Appends what one recv delivers, at most 16384 bytes. True means that at least one byte was
// added, not that an answer is complete, so callers loop until they have what they need.
bool HttpConnection::Fill() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) error_ = "connection closed by the server";
    // EAGAIN on this blocking socket is how the receive timeout shows itself.
    if (n < 0) error_ = errno == EAGAIN ? std::string("read timed out") : ErrnoText("recv");
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<HttpResponse> HttpConnection::Request(const std::string& method, const std::string& target,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    const std::string& body) {
  if (fd_ < 0) return std::nullopt;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [key, value] : headers) request += key + ": " + value + "\r\n";
  // A POST with an empty body still sends "Content-Length: 0", so the server knows that no body
  // follows.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!SendRaw(request)) return std::nullopt;
  // The answer to a HEAD may carry the Content-Length of a body that is not sent; without the flag
  // ReadResponse would wait for it.
  return ReadResponse(method == "HEAD");
}

std::optional<HttpResponse> HttpConnection::ReadResponse(bool head) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  HttpResponse response;
  std::string head_text = buffer_.substr(0, end);
  // The four extra bytes are the blank line's "\r\n\r\n"; buffer_ now starts at the body.
  buffer_.erase(0, end + 4);
  std::size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  response.version = status_line.substr(0, status_line.find(' '));
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200. Text
  // that is no number gives 0.
  response.status = std::atoi(status_line.substr(status_line.find(' ') + 1, 3).c_str());
  // With a status line alone there is no "\r\n" left in head_text, and starting at its end skips
  // the header loop.
  std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    std::size_t next = head_text.find("\r\n", pos);
    if (next == std::string::npos) next = head_text.size();
    std::string line = head_text.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  // These answers have no body by definition, whatever their headers say.
  if (head || response.status == 204 || response.status == 304) return response;

  if (auto length = response.Header("Content-Length")) {
    auto want = static_cast<std::size_t>(std::stoull(*length));
    while (buffer_.size() < want) {
      if (!Fill()) return std::nullopt;
    }
    response.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
  } else if (auto coding = response.Header("Transfer-Encoding"); coding && *coding == "chunked") {
    // Each round takes one chunk. For "5\r\nhello\r\n" size_end is 1 and size 5, so it waits for
    // 1+2+5+2 = 10 bytes, copies 5 from offset 3 and erases all 10. The chunk of size 0 ends the
    // body.
    for (;;) {
      std::size_t size_end;
      while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      auto size = static_cast<std::size_t>(std::stoull(buffer_.substr(0, size_end), nullptr, 16));
      while (buffer_.size() < size_end + 2 + size + 2) {
        if (!Fill()) return std::nullopt;
      }
      response.body += buffer_.substr(size_end + 2, size);
      buffer_.erase(0, size_end + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    // With neither header the body runs until the connection ends. Fill's false is the normal way
    // out here, so error_ is set even though a response is returned.
    while (Fill()) {
    }
    response.body = std::move(buffer_);
    buffer_.clear();
  }
  return response;
}

// Reads and throws away whatever still arrives, byte by byte, until the end of the stream shows,
// so no answer can be read properly from this connection afterwards. The time left is worked out
// anew each round, so a server that keeps sending cannot stretch the wait.
bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset counts as closed
  }
}

std::optional<HttpResponse> Fetch(int port, const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpConnection connection(port);
  return connection.Request(method, target, headers);
}

}  // namespace corvane::testing
