#pragma once
// An HTTP/1.1 (and 1.0) server: one thread per connection, keep-alive connections held open while idle, and a
// graceful stop that closes idle connections at once and waits for busy ones until a deadline. Under a bound
// on open connections, a new connection takes the place of one that is not being served, without waiting
// for the closed one's thread to end unless a closing margin of them are still ending; a connection that
// gets no thread is closed at once, and failing accepts are retried after a growing pause. With a TLS
// context source, every connection speaks TLS (HTTP/1.1 inside); the handshake counts as waiting for the
// request.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "lib/http/connections.hpp"
#include "lib/http/events.hpp"
#include "lib/http/message.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane::http {

// The TLS context for a new connection, asked once per connection so that a replaced context serves the
// connections that come after it. It must not return an empty pointer.
using TlsContextSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

struct Limits {
  std::size_t header_bytes = 1 << 20;  // request line and headers; larger gets 431
  std::size_t body_bytes = 1 << 20;    // larger gets 413
  std::size_t connections = 0;         // most connections open at once, besides the closing margin; 0 for no bound
  // The stack reserved for each connection's thread, which runs the handler: the owner sizes it for what its
  // handler calls. The default is what Linux usually gives a thread.
  std::size_t stack_bytes = 8 << 20;
};

enum class ShutdownResult { kCompleted, kDeadlineExceeded };

class Server {
 public:
  // `address` is "host:port"; an empty host listens on every local address, an IPv6 host is written in brackets.
  // `events` hears of refused, evicted and failed connections, failed TLS handshakes, failed accepts and
  // handlers that threw; it may be empty. Without `tls` the server speaks plain HTTP. `answers` hears of every
  // answer; it may be empty.
  Server(std::string address, Handler handler, Limits limits = {}, EventSink events = {}, TlsContextSource tls = {},
         AnswerSink answers = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown. Returns no error once Shutdown has closed the listener (also when Shutdown
  // came first); otherwise the error that kept it from listening, e.g.
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  MaybeError ListenAndServe();

  // Stops accepting at once, closes idle connections and waits until every request in progress has been
  // answered, or until the deadline. Requests still running at the deadline are not cut off.
  ShutdownResult Shutdown(std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] const std::string& Address() const noexcept { return address_; }

  // The port the listener is bound to while it is open, which is how a caller that asked for port 0 learns
  // the one it got; nullopt before ListenAndServe has bound it and after the listener is closed.
  [[nodiscard]] std::optional<int> ListeningPort() const;

  // The open connections by phase (see ConnectionTable), now.
  [[nodiscard]] PhaseCounts Connections() const;

  // Hears of every connection that turns busy (a request has arrived) or idle (its answer went out), on
  // the connection's thread. Set before ListenAndServe.
  void ObservePhases(std::function<void(Phase)> observer);

 private:
  struct Core;
  std::string address_;
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::http
