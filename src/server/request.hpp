#pragma once
// The per-request state of the metrics path and its middleware contract.

#include <functional>
#include <vector>

#include "common/error.hpp"
#include "lib/http/message.hpp"

namespace corvane::server {

struct Request;

// A middleware: lets the request through by leaving `Error` empty, or refuses it by setting `Error` and
// writing the whole answer itself (as a rule through `Fail`).
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const http::Request& HttpRequest;
  http::Response& ResponseWriter;
  MaybeError Error;
  const std::vector<HandlerFunc>& handlers;  // the server's chain, shared, not copied

  // Answers with `status`, Content-Type "text/html" and the text of `Error` as the body.
  void Fail(int status);
};

}  // namespace corvane::server
