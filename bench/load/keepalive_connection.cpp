#include "keepalive_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "common/text.hpp"

namespace corvane::load {
namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 256 * 1024 * 1024;

std::optional<std::size_t> ParseSize(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The parts of an answer's head that framing and keep-alive depend on.
struct Head {
  int status = 0;
  std::optional<std::size_t> content_length;
  bool close = false;
};

Result<Head> ParseHead(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  int status = 0;
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      std::from_chars(status_line.data() + 9, status_line.data() + 12, status).ec != std::errc{}) {
    return Error("malformed status line: " + std::string(status_line));
  }
  Head parsed;
  parsed.status = status;
  parsed.close = status_line.substr(0, 8) == "HTTP/1.0";
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsIgnoreCase(name, "Content-Length")) {
      parsed.content_length = ParseSize(value);
      if (!parsed.content_length) return Error("malformed Content-Length: " + std::string(value));
    } else if (EqualsIgnoreCase(name, "Connection")) {
      parsed.close = EqualsIgnoreCase(value, "close");
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      return Error("unsupported Transfer-Encoding: " + std::string(value));
    }
  }
  return parsed;
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

KeepAliveConnection::KeepAliveConnection(std::string host, int port, std::chrono::seconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

KeepAliveConnection::~KeepAliveConnection() { Close(); }

void KeepAliveConnection::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

MaybeError KeepAliveConnection::Connect() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) return Error("not an IPv4 address: " + host_);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Error(ErrnoText("socket"));
  const timeval limit{.tv_sec = timeout_.count(), .tv_usec = 0};
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Requests are small and written whole: sending at once keeps Nagle's delay out of the latency.
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Error error(ErrnoText("connect"));
    Close();
    return error;
  }
  return std::nullopt;
}

MaybeError KeepAliveConnection::SendAll(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(ErrnoText("send"));
    sent += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

MaybeError KeepAliveConnection::Fill() {
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno == EAGAIN ? std::string("read timed out") : ErrnoText("recv"));
    if (n == 0) return Error("connection closed by the server");
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return std::nullopt;
  }
}

Result<Answer> KeepAliveConnection::ReadAnswer() {
  std::size_t head_end = 0;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > kMaxHeadBytes) return Error("answer head larger than 64 KiB");
    if (auto error = Fill()) return *error;
  }
  auto head = ParseHead(std::string_view(buffer_).substr(0, head_end));
  if (!head) return head.error();
  if (!head->content_length) return Error("answer without Content-Length");
  if (*head->content_length > kMaxBodyBytes) return Error("answer body larger than 256 MiB");
  const std::size_t total = head_end + 4 + *head->content_length;
  while (buffer_.size() < total) {
    if (auto error = Fill()) return *error;
  }
  buffer_.erase(0, total);
  if (head->close) Close();
  return Answer{.status = head->status, .body_bytes = *head->content_length};
}

Result<Answer> KeepAliveConnection::Exchange(const std::string& request) {
  if (fd_ < 0) {
    if (auto error = Connect()) return *error;
  }
  auto answer = [&]() -> Result<Answer> {
    if (auto error = SendAll(request)) return *error;
    return ReadAnswer();
  }();
  // After a failure the stream's position is unknown: the next exchange starts on a new connection.
  if (!answer) Close();
  return answer;
}

}  // namespace corvane::load
