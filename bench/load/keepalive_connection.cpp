/*
 * Runs request and answer exchanges over one reused connection, dropping it after a failure or a
 * closing answer so that the next exchange reconnects.
 */
#include "keepalive_connection.hpp"

#include <utility>

#include "common/text.hpp"

namespace corvane::load {

KeepAliveConnection::KeepAliveConnection(std::string host, int port, std::chrono::seconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

Error KeepAliveConnection::Fail() {
  // Needs an engaged connection_; the error is taken first because reset destroys its source.
  Error error(connection_->error());
  connection_.reset();
  return error;
}

Result<Answer> KeepAliveConnection::Exchange(const std::string& request) {
  if (!connection_) {
    connection_.emplace(host_, port_, timeout_);
    if (!connection_->connected()) return Fail();
  }
  if (!connection_->SendRaw(request)) return Fail();
  const auto response = connection_->ReadResponse();
  if (!response) return Fail();
  const auto connection = response->Header("Connection");
  // HTTP/1.0 closes by default, so that version ends reuse without the header.
  if (response->version == "HTTP/1.0" || (connection && EqualsIgnoreCase(*connection, "close"))) connection_.reset();
  return Answer{.status = response->status, .body_bytes = response->body.size()};
}

}  // namespace corvane::load
