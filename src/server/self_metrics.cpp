/*
 * Counts HTTP events in atomics and turns the totals into samples at each scrape. Events and
 * answers come in through Count and CountAnswer; Collect later reads the same counters through
 * SelfInputs. Each counter is read by itself, so the figures of one scrape need not belong to
 * exactly the same moment. The samples on handshakes, credentials, reloads and certificates appear
 * only while the web configuration's reloader exists.
 */
#include "server/self_metrics.hpp"

#include <chrono>

namespace corvane::server {
namespace {

// Indexed by Route, so the order must match the enum; a name left out would leave a null pointer
// in the last slot.
constexpr std::array<const char*, HttpCounters::kRoutes> kRouteNames{"metrics", "landing", "favicon", "other"};

double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

}  // namespace

// Paths are compared whole, without prefix matching; an empty path falls through to kOther.
HttpCounters::Route HttpCounters::RouteOf(const std::string& path) const noexcept {
  if (path == metrics_path_) return kMetrics;
  if (path == "/") return kLanding;
  if (path == "/favicon.ico") return kFavicon;
  return kOther;
}

void HttpCounters::Count(const http::ConnectionEvent& event) noexcept {
  using Kind = http::ConnectionEvent::Kind;
  switch (event.kind) {
    case Kind::kRefused: refused_.fetch_add(1, std::memory_order_relaxed); break;
    case Kind::kEvicted: evicted_.fetch_add(1, std::memory_order_relaxed); break;
    case Kind::kHandshakeFailed: handshake_failures_.fetch_add(1, std::memory_order_relaxed); break;
    case Kind::kAcceptFailed:
    case Kind::kIoFailed:
    case Kind::kHandlerFailed: break;  // a handler's failure is counted with its answer, a 500
  }
}

void HttpCounters::CountAnswer(int status, const std::string& path) noexcept {
  // Keeps the index inside the array: a status of 99 or 600 is dropped, not counted elsewhere.
  if (status < kFirstCode || status >= kFirstCode + kCodes) return;
  // Each route owns a block of 500 slots: a 404 on the landing route (1) lands in slot 1 * 500 +
  // 304 = 804 of 2000.
  answers_[RouteOf(path) * kCodes + (status - kFirstCode)].fetch_add(1, std::memory_order_relaxed);
}

// There is no range check here, unlike in CountAnswer: `code` must lie in 100 to 599 and `route`
// below kRoutes, as the loops in Collect ensure.
std::uint64_t HttpCounters::Answers(Route route, int code) const noexcept {
  return answers_[route * kCodes + (code - kFirstCode)].load(std::memory_order_relaxed);
}

ReloadStatus::ReloadStatus() { Succeeded(); }

// Failed() leaves the time alone, so after a failed reload it still marks the last good load.
void ReloadStatus::Succeeded() noexcept {
  success_time_.store(Now(), std::memory_order_relaxed);
  successful_.store(true, std::memory_order_relaxed);
}

// The label names given here and the values passed to collect() below go together by position, so
// change both at once.
SelfSource::SelfSource(SelfInputs inputs)
    : in_(std::move(inputs)),
      build_("corvane_build_info", "The version of corvane, as it prints it; value 1.", {"version"}),
      requests_("corvane_http_requests_total", "Answers sent, by route and status code.", {"route", "code"},
                expo::Kind::kCounter),
      connections_("corvane_http_connections", "Open HTTP connections by state.", {"state"}),
      limit_("corvane_http_connection_limit", "The most HTTP connections open at once.", {}),
      refused_("corvane_http_connections_refused_total",
               "Connections closed at once on arrival: every open connection busy, or no thread or memory for it.", {},
               expo::Kind::kCounter),
      evicted_("corvane_http_connections_evicted_total", "Open connections closed to admit a new one at the bound.", {},
               expo::Kind::kCounter),
      handshakes_("corvane_tls_handshake_failures_total", "TLS handshakes that failed.", {}, expo::Kind::kCounter),
      auth_("corvane_http_auth_failures_total", "Requests refused for missing or wrong credentials.", {},
            expo::Kind::kCounter),
      reload_ok_("corvane_web_config_last_reload_successful",
                 "Whether the last reload of the web configuration succeeded.", {}),
      reload_time_("corvane_web_config_last_reload_success_timestamp_seconds",
                   "When the web configuration was last loaded successfully, since the Unix epoch.", {}),
      not_after_("corvane_tls_certificate_not_after_timestamp_seconds",
                 "When a certificate in force stops being valid, since the Unix epoch.", {"file"}) {}

void SelfSource::Collect(expo::SampleSink& sink) const {
  build_.collect(sink, {in_.version}, 1);
  for (int route = 0; route < HttpCounters::kRoutes; ++route) {
    for (int code = HttpCounters::kFirstCode; code < HttpCounters::kFirstCode + HttpCounters::kCodes; ++code) {
      const auto count = in_.counters->Answers(static_cast<HttpCounters::Route>(route), code);
      // Only pairs that have occurred are sent; otherwise each scrape would carry 2000 samples,
      // nearly all zero. A series thus first appears with its first answer.
      if (count != 0) requests_.collect(sink, {kRouteNames[route], std::to_string(code)}, static_cast<double>(count));
    }
  }
  const http::PhaseCounts open = in_.connections();
  connections_.collect(sink, {"waiting"}, static_cast<double>(open.waiting));
  connections_.collect(sink, {"idle"}, static_cast<double>(open.idle));
  connections_.collect(sink, {"busy"}, static_cast<double>(open.busy));
  if (in_.connection_limit != 0) limit_.collect(sink, {}, static_cast<double>(in_.connection_limit));
  refused_.collect(sink, {}, static_cast<double>(in_.counters->Refused()));
  evicted_.collect(sink, {}, static_cast<double>(in_.counters->Evicted()));
  // The locked pointer keeps the reloader alive until CollectWebConfig returns.
  if (const auto security = in_.security.lock()) CollectWebConfig(sink, *security);
}

void SelfSource::CollectWebConfig(expo::SampleSink& sink, const webconfig::Reloader& security) const {
  handshakes_.collect(sink, {}, static_cast<double>(in_.counters->HandshakeFailures()));
  auth_.collect(sink, {}, static_cast<double>(in_.counters->AuthFailures()));
  // `reloads` is used without a null test, so it must be set whenever `security` is.
  reload_ok_.collect(sink, {}, in_.reloads->Successful() ? 1 : 0);
  reload_time_.collect(sink, {}, in_.reloads->SuccessTime());
  for (const auto& certificate : security.Current()->certificates) {
    not_after_.collect(sink, {certificate.file}, certificate.not_after);
  }
}

}  // namespace corvane::server
