/*
 * Answers a request by its path. Serve first decides whether the client must be redirected to
 * another spelling of the path, and only then looks for a handler, with the 404 answer as the last
 * resort. Cleaning and matching work on the decoded path; escaping comes last, when a Location is
 * built. Handle fills the route table and Serve reads it without a lock, so registration must be
 * over before requests are served concurrently.
 */
#include "lib/http/router.hpp"

#include <vector>

namespace corvane::http {
namespace {

// Lexical cleaning of a rooted path: the rules of Go's path.Clean.
std::string CleanRooted(std::string_view p) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view segment = p.substr(start, i - start);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string WithQuery(std::string location, const Request& request) {
  // Added after escaping, since EscapePath would turn the "?" into "%3F".
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  return location;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = CleanRooted(rooted);
  // CleanRooted drops the final slash, which tells a subtree from a single path, so it is put
  // back: "/a/../b/" becomes "/b", then "/b/".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // As a signed char, a byte above 0x7F would be negative and index outside kHex; unsigned, 0xC3
    // gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void NotFound(Response& response) {
  response.status = 404;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

void Redirect(const Request& request, std::string_view location, int status, Response& response) {
  response.status = status;
  response.SetHeader("Location", std::string(location));
  if (request.method == "GET" || request.method == "HEAD") {
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    // The location can carry the client's own query text, so it is escaped before it enters the
    // markup.
    response.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

MaybeError Router::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') return Error("http: invalid pattern \"" + pattern + "\"");
  if (!handler) return Error("http: nil handler");
  if (routes_.contains(pattern)) return Error("http: multiple registrations for " + pattern);
  routes_.emplace(pattern, std::move(handler));
  return std::nullopt;
}

const Handler* Router::Match(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
  const Handler* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [pattern, handler] : routes_) {
    // Handle refuses empty patterns, so back() is defined. For "/a/b/c", "/a/b/" (5 characters)
    // beats "/a/" (3); two different prefixes of one path cannot tie in length.
    if (pattern.back() == '/' && path.starts_with(pattern) && pattern.size() > best_length) {
      best = &handler;
      best_length = pattern.size();
    }
  }
  return best;
}

std::optional<std::string> Router::SlashRedirect(std::string_view path) const {
  // A path registered without the slash keeps its own handler, even when the subtree pattern
  // exists too.
  if (routes_.contains(path)) return std::nullopt;
  std::string with_slash = std::string(path) + "/";
  if (!routes_.contains(with_slash)) return std::nullopt;
  return with_slash;
}

void Router::Serve(const Request& request, Response& response) const {
  std::string path = request.path;
  if (request.method != "CONNECT") {
    // Checking the cleaned path spares a second round trip: with only "/a/" registered, "//a" goes
    // straight to "/a/".
    if (auto slashed = SlashRedirect(CleanPath(path))) {
      return Redirect(request, WithQuery(EscapePath(*slashed), request), 301, response);
    }
    std::string clean = CleanPath(path);
    if (clean != path) return Redirect(request, WithQuery(EscapePath(clean), request), 301, response);
  } else if (auto slashed = SlashRedirect(path)) {
    return Redirect(request, WithQuery(EscapePath(*slashed), request), 301, response);
  }
  if (const Handler* handler = Match(path)) return (*handler)(request, response);
  NotFound(response);
}

}  // namespace corvane::http
