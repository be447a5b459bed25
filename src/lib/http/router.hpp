#pragma once
// A path router with the rules web clients expect of a Go-style serve mux:
// - patterns carry no method and no host; every method reaches the same handler;
// - a pattern ending in "/" matches itself and every path below it, any other pattern only itself;
// - the most specific (longest) matching pattern wins, whatever the order of registration;
// - a request for a subtree pattern without its final slash is redirected (301) to the pattern;
// - a path with doubled slashes or "." / ".." segments is redirected (301) to its clean form, query kept
//   (CONNECT requests are not cleaned);
// - nothing matched: 404 "404 page not found".

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "lib/http/message.hpp"

namespace corvane::http {

class Router {
 public:
  // Registers a handler; the pattern must begin with "/" and must not be registered yet.
  MaybeError Handle(const std::string& pattern, Handler handler);

  void Serve(const Request& request, Response& response) const;

 private:
  const Handler* Match(std::string_view path) const;
  std::optional<std::string> SlashRedirect(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> routes_;
};

// The clean form of a URL path: rooted, no doubled slashes, no "." or ".." segments, trailing slash kept.
std::string CleanPath(std::string_view path);

// The standard answers of the router, shared with handlers that give the same reply.
void NotFound(Response& response);
void Redirect(const Request& request, std::string_view location, int status, Response& response);

// Percent-escapes what may not stand in a URL path as it is.
std::string EscapePath(std::string_view path);

}  // namespace corvane::http
