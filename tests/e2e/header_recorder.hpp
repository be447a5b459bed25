#pragma once
// A scrape target that keeps the request headers of the last scrape it received, so a test can see what
// a real Prometheus server asks for and then ask the exporter the same.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvane::testing {

class HeaderRecorder {
 public:
  // Header names in lower case, each with its last value.
  using Headers = std::map<std::string, std::string>;

  // Listens on 127.0.0.1 at a free port and answers every request with a one-sample exposition.
  HeaderRecorder();
  ~HeaderRecorder();
  HeaderRecorder(const HeaderRecorder&) = delete;
  HeaderRecorder& operator=(const HeaderRecorder&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  // The headers of the latest request, waiting up to `timeout` for a first one.
  std::optional<Headers> WaitForRequest(std::chrono::milliseconds timeout);

 private:
  void Serve(const std::stop_token& stop);
  void Answer(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::optional<Headers> last_;
  std::jthread server_;
};

}  // namespace corvane::testing
