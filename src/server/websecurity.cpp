/*
 * Loads the web configuration for the HTTP side and applies it to each request that passes through
 * a wrapped handler. The loaded settings go to a reloader, whose callbacks log every later outcome
 * and count it in the shared `reloads`. The handler made by `Secure` asks that reloader for the
 * current settings on each request, so a changed password or header takes effect without
 * rebuilding the handler.
 */
#include "server/websecurity.hpp"

#include "logger/logger.hpp"

namespace corvane::server {

namespace {
// How often the web configuration file and the files it names are looked at.
constexpr std::chrono::seconds kReloadCheckInterval{1};
}  // namespace

Result<std::unique_ptr<webconfig::Reloader>> StartWebSecurity(const std::string& path,
                                                              std::shared_ptr<ReloadStatus> reloads) {
  auto loaded = webconfig::LoadSecurity(path);
  // A file that fails to load at set-up is returned as the error, and no watching starts.
  if (!loaded) return loaded.error();
  logger::Infof("Web configuration loaded from {}: {}, {}", path, (*loaded)->tls ? "TLS" : "no TLS",
                (*loaded)->authenticator ? "basic authentication" : "no authentication");
  if ((*loaded)->authenticator) {
    const auto& bound = (*loaded)->authenticator->bound();
    logger::Debugf("Checking at most {} passwords at once with bcrypt, each waiting at most {} ms for its turn",
                   bound.at_once, bound.wait.count());
  }
  // The callbacks run after this function has returned, so they capture the path by copy and the
  // status by shared ownership.
  return webconfig::Reloader::Start(path, std::move(*loaded), kReloadCheckInterval,
                                    {.reloaded =
                                         [path, reloads] {
                                           reloads->Succeeded();
                                           logger::Infof("Web configuration reloaded from {}", path);
                                         },
                                     .failed =
                                         [reloads](const Error& err) {
                                           reloads->Failed();
                                           logger::Errorf("Failed to reload the web configuration: {}", err);
                                         }});
}

http::Handler Secure(const webconfig::Reloader& security, http::Handler next, std::shared_ptr<HttpCounters> counters) {
  return [&security, next = std::move(next), counters = std::move(counters)](const http::Request& request,
                                                                             http::Response& response) {
    // Fetched once per request, so the credentials check and the headers below use the same
    // settings even if a reload happens while `next` runs.
    auto current = security.Current();
    if (current->authenticator && !current->authenticator->Check(request.Header("Authorization"))) {
      counters->CountAuthFailure();
      response.status = 401;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.SetHeader("WWW-Authenticate", "Basic");
      response.body = "Unauthorized\n";
    } else {
      next(request, response);
    }
    // Placed after both branches, so that a 401 carries the configured headers as well as an
    // answer from `next`.
    for (const auto& [name, value] : current->headers) response.SetHeader(name, value);
  };
}

}  // namespace corvane::server
