#pragma once
// What the HTTP layer tells its owner about connections and the requests on them, through a callback: the
// layer itself does not log.

#include <functional>
#include <string>

namespace corvane::http {

// What the HTTP layer reports about its connections and requests; its owner decides what, if anything, to log.
struct ConnectionEvent {
  enum class Kind {
    kRefused,          // a new connection closed at once: no thread for it, or every open connection busy
    kEvicted,          // an open connection closed to admit a new one at the bound
    kAcceptFailed,     // accepting failed; the listener retries after a pause
    kIoFailed,         // a read or write failed for another reason than the peer going away
    kHandshakeFailed,  // a TLS handshake failed for another reason than the peer going away
    kHandlerFailed,    // the handler threw; the client got a 500. Detail: the request's path, ": ", what it threw
  };
  Kind kind;
  std::string detail;
};
using EventSink = std::function<void(const ConnectionEvent&)>;

// Hears of every answer just before it is written: its status code, and the path of the request (empty
// when no request could be read, as for a malformed one).
using AnswerSink = std::function<void(int status, const std::string& path)>;

}  // namespace corvane::http
