#pragma once
// The HTTP side of the web configuration file: loading it at set-up, keeping it current while serving,
// and the handler wrapper that puts basic authentication in front of every route and the configured
// headers on every answer.

#include <memory>
#include <string>

#include "common/error.hpp"
#include "lib/http/message.hpp"
#include "server/self_metrics.hpp"
#include "webconfig/reloader.hpp"

namespace corvane::server {

// Loads the web configuration file at `path` and starts watching it and the files it names; a change
// that loads is logged at info level, one that does not at error level, once per change; `reloads` hears
// of both.
Result<std::unique_ptr<webconfig::Reloader>> StartWebSecurity(const std::string& path,
                                                              std::shared_ptr<ReloadStatus> reloads);

// Wraps `next`: without the right credentials (when users are configured) the answer is 401 with
// "WWW-Authenticate: Basic" and `next` does not run, and `counters` counts it; every answer gets the
// configured headers. `security` must outlive the handler.
http::Handler Secure(const webconfig::Reloader& security, http::Handler next, std::shared_ptr<HttpCounters> counters);

}  // namespace corvane::server
