/*
 * Sorts connection events into log lines. Handler failures go straight to the error level, I/O and
 * handshake failures to debug; refusals, evictions and failed accepts go through Line, which
 * counts them under a mutex and limits how often a line comes out. BoundLine is asked before Line,
 * so the event that first states the bound does so ahead of its own error line.
 */
#include "server/connection_report.hpp"

#include <fmt/format.h>

#include "logger/logger.hpp"

namespace corvane::server {
namespace {

const char* Heading(http::ConnectionEvent::Kind kind) {
  switch (kind) {
    case http::ConnectionEvent::Kind::kRefused: return "Refused a connection";
    case http::ConnectionEvent::Kind::kEvicted: return "Evicted a connection";
    case http::ConnectionEvent::Kind::kAcceptFailed: return "Accept failed";
    case http::ConnectionEvent::Kind::kIoFailed:
    case http::ConnectionEvent::Kind::kHandshakeFailed:
    case http::ConnectionEvent::Kind::kHandlerFailed: break;
  }
  return "Connection failed";
}

}  // namespace

void ConnectionReport::operator()(const http::ConnectionEvent& event) {
  if (event.kind == http::ConnectionEvent::Kind::kHandlerFailed) {
    logger::Errorf("Failed to serve {}", event.detail);
    return;
  }
  if (event.kind == http::ConnectionEvent::Kind::kIoFailed ||
      event.kind == http::ConnectionEvent::Kind::kHandshakeFailed) {
    logger::Debugf("Connection failed: {}", event.detail);
    return;
  }
  if (auto line = BoundLine(event)) logger::Debugf("{}", *line);
  if (auto line = Line(event, Clock::now())) logger::Errorf("{}", *line);
}

std::optional<std::string> ConnectionReport::BoundLine(const http::ConnectionEvent& event) {
  if (event.kind != http::ConnectionEvent::Kind::kRefused && event.kind != http::ConnectionEvent::Kind::kEvicted) {
    return std::nullopt;
  }
  std::optional<std::string> line;
  // Of several threads arriving together, one fills its own `line`; the others wait for it and
  // return none.
  std::call_once(bound_stated_, [&] {
    line = fmt::format("Accepting at most {} connections at once ({})", bound_.connections, bound_.description);
  });
  return line;
}

std::optional<std::string> ConnectionReport::Line(const http::ConnectionEvent& event, Clock::time_point now) {
  const std::lock_guard lock(mu_);
  switch (event.kind) {
    case http::ConnectionEvent::Kind::kRefused: ++refused_; break;
    case http::ConnectionEvent::Kind::kEvicted: ++evicted_; break;
    case http::ConnectionEvent::Kind::kAcceptFailed: ++accept_failed_; break;
    case http::ConnectionEvent::Kind::kIoFailed:
    case http::ConnectionEvent::Kind::kHandshakeFailed:
    case http::ConnectionEvent::Kind::kHandlerFailed: return std::nullopt;
  }
  // A refusal at 0 s is logged at once; two more at 0.4 s are only counted; an eviction at 1.2 s
  // reports 2 refused and 1 evicted, itself included. A `now` older than another thread's line
  // gives a negative age and is held back too.
  if (last_line_ && now - *last_line_ < kInterval) return std::nullopt;
  std::string line = fmt::format("{}: {} ({} refused, {} evicted, {} failed accepts since the last report)",
                                 Heading(event.kind), event.detail, refused_, evicted_, accept_failed_);
  last_line_ = now;
  refused_ = evicted_ = accept_failed_ = 0;
  return line;
}

}  // namespace corvane::server
