#pragma once
// What the HTTP layer tells its owner about connections, through a callback: the layer itself does not log.

#include <functional>
#include <string>
#include <string_view>

namespace corvane::http {

// What the HTTP layer reports about its connections; its owner decides what, if anything, to log.
struct ConnectionEvent {
  enum class Kind {
    kRefused,       // a new connection closed at once: no thread for it, or every open connection busy
    kEvicted,       // an open connection closed to admit a new one at the bound
    kAcceptFailed,  // accepting failed; the listener retries after a pause
    kIoFailed,      // a read or write failed for another reason than the peer going away
    kHandshakeFailed,  // a TLS handshake failed for another reason than the peer going away
    kAnswered,      // an answer is being sent: `status`, and the request's path in `detail` (empty when
                    // no request could be read)
  };
  Kind kind;
  std::string detail;
  int status = 0;           // kAnswered: the status code sent
  std::string_view reason;  // kRefused: "busy" (every open connection is busy) or "resources" (no thread
                            // or memory for it)
};
using EventSink = std::function<void(const ConnectionEvent&)>;

}  // namespace corvane::http
