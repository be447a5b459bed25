#pragma once
// corvane's own health as seen from the HTTP side: counters kept where the HTTP layer's events and the
// authentication happen, and the source that sends them, with the connection table, the bound, the web
// configuration's reloads and certificates and the build, at every scrape. Counting takes no lock: each
// count is one relaxed atomic increment.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "exporter/registry.hpp"
#include "lib/http/connections.hpp"
#include "lib/http/events.hpp"
#include "metrics/base/base_metrics.hpp"
#include "webconfig/reloader.hpp"

namespace corvane::server {

class HttpCounters {
 public:
  enum Route : std::uint8_t { kMetrics, kLanding, kFavicon, kOther, kRoutes };
  static constexpr int kFirstCode = 100;
  static constexpr int kCodes = 500;  // 100 to 599, every code HTTP defines

  explicit HttpCounters(std::string metrics_path) : metrics_path_(std::move(metrics_path)) {}

  // Counts a refused or evicted connection, or a failed TLS handshake.
  void Count(const http::ConnectionEvent& event) noexcept;
  // Counts an answer with `status` to a request for `path` (empty: none was read).
  void CountAnswer(int status, const std::string& path) noexcept;
  void CountAuthFailure() noexcept { auth_failures_.fetch_add(1, std::memory_order_relaxed); }

  [[nodiscard]] Route RouteOf(const std::string& path) const noexcept;
  [[nodiscard]] std::uint64_t Answers(Route route, int code) const noexcept;
  [[nodiscard]] std::uint64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t Evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t HandshakeFailures() const noexcept {
    return handshake_failures_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t AuthFailures() const noexcept { return auth_failures_.load(std::memory_order_relaxed); }

 private:
  const std::string metrics_path_;
  std::array<std::atomic<std::uint64_t>, kRoutes * kCodes> answers_{};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> evicted_{0};
  std::atomic<std::uint64_t> handshake_failures_{0};
  std::atomic<std::uint64_t> auth_failures_{0};
};

// The outcome of the web configuration's last reload, as its reload events report it.
class ReloadStatus {
 public:
  ReloadStatus();  // the load at start-up succeeded now
  void Succeeded() noexcept;
  void Failed() noexcept { successful_.store(false, std::memory_order_relaxed); }
  [[nodiscard]] bool Successful() const noexcept { return successful_.load(std::memory_order_relaxed); }
  [[nodiscard]] double SuccessTime() const noexcept { return success_time_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> successful_{true};
  std::atomic<double> success_time_{0};  // seconds since the Unix epoch
};

// What the source reads at every scrape.
struct SelfInputs {
  std::string version;
  std::shared_ptr<const HttpCounters> counters;
  std::function<http::PhaseCounts()> connections;
  std::size_t connection_limit = 0;                   // 0: no bound, no sample
  std::weak_ptr<const webconfig::Reloader> security;  // none without a web configuration file
  std::shared_ptr<const ReloadStatus> reloads;        // with `security`
};

class SelfSource final : public exporter::Metric {
 public:
  explicit SelfSource(SelfInputs inputs);
  void Collect(expo::SampleSink& sink) const override;

 private:
  void CollectWebConfig(expo::SampleSink& sink, const webconfig::Reloader& security) const;

  SelfInputs in_;
  metrics::baseMetrics build_;
  metrics::baseMetrics requests_;
  metrics::baseMetrics connections_;
  metrics::baseMetrics limit_;
  metrics::baseMetrics refused_;
  metrics::baseMetrics evicted_;
  metrics::baseMetrics handshakes_;
  metrics::baseMetrics auth_;
  metrics::baseMetrics reload_ok_;
  metrics::baseMetrics reload_time_;
  metrics::baseMetrics not_after_;
};

}  // namespace corvane::server
