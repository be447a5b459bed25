#pragma once
// A deliberately small HTTP/1.1 client over loopback, so tests see exactly the bytes the server sends; the
// load drivers under bench/ scrape through it too, request after request on one keep-alive connection.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

struct HttpResponse {
  int status = 0;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, names compared without regard to case.
  [[nodiscard]] std::optional<std::string> Header(const std::string& name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // `host` is an IPv4 address; `timeout` bounds every send and every read.
  HttpConnection(const std::string& host, int port, std::chrono::milliseconds timeout);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  [[nodiscard]] bool connected() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  // Why the connection could not be opened, or the last send or read failed.
  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  bool SendRaw(const std::string& bytes);
  // Ends the sending side: the server reads the end of the stream.
  void CloseWrite();
  // Sends a request (Host and Content-Length added) and reads its answer; HEAD answers carry no body.
  std::optional<HttpResponse> Request(const std::string& method, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                                      const std::string& body = {});
  std::optional<HttpResponse> ReadResponse(bool head = false);
  // True when the server has closed the connection (reads end of stream) within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  bool Fill();
  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

// One request on a fresh connection.
std::optional<HttpResponse> Fetch(int port, const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace corvane::testing
