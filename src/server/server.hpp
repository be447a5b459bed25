#pragma once
// The one server object: compiled-in defaults, set-up in a fixed order, serving and graceful shutdown.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bounded_worker.hpp"
#include "common/error.hpp"
#include "config/settings.hpp"
#include "exporter/config.hpp"
#include "exporter/registry.hpp"
#include "lib/expo/registry.hpp"
#include "lib/http/message.hpp"
#include "lib/http/server.hpp"
#include "ratelimit/ratelimit.hpp"
#include "server/connection_report.hpp"
#include "server/request.hpp"
#include "server/self_metrics.hpp"
#include "webconfig/reloader.hpp"

namespace corvane::server {

// Closed exactly once to ask the main task to shut down; carries no value.
class ExitChannel {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

// How long Stop waits for requests in progress.
inline constexpr std::chrono::seconds kShutdownDeadline{1};

class Server {
 public:
  Server(std::string name, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The one-time set-up: command line, configuration file, log file, HTTP side, exporter settings.
  // `module_threads`: the kinds of thread that the other modules may start, which the connection bound
  // keeps room for.
  MaybeError SetUp(std::vector<ThreadKind> module_threads = {});
  // Serves until the listener stops; no error after a graceful shutdown.
  MaybeError Run();
  // Asks for shutdown; only the first call has an effect, no call blocks.
  void Exit();
  // Graceful shutdown of the HTTP server within kShutdownDeadline.
  void Stop();
  void PrintVersion() const;

  // The families of corvane's own health that the HTTP side knows, for the self metrics' one switch. The
  // source holds what it reads by shared ownership, or weakly where the server owns it: it may outlive
  // the server in the registry.
  [[nodiscard]] std::shared_ptr<const exporter::Metric> SelfSource() const;

  // The handler of the metrics path: middleware chain, then a fresh exposition.
  void ServeHTTP(const http::Request& request, http::Response& response);
  // Appends middleware to the chain; set-up time only.
  void Use(std::initializer_list<HandlerFunc> handlers);

  // Whether the last Stop left requests running past its deadline.
  [[nodiscard]] bool StopTimedOut() const noexcept { return stop_timed_out_; }

  const std::string Name;
  const std::string Version;
  exporter::Config CommonConfig;
  ExitChannel ExitSignal;
  MaybeError Error;  // set by the server task before it calls Exit; read after ExitSignal closed
  config::Settings ExporterConfig;
  // The `libvirt` setting of the configuration file, read with the exporter settings.
  config::LibvirtSettings LibvirtConfig;

 private:
  void parse();
  void loadConfig();
  MaybeError setupLog();
  MaybeError setupHttpServer(std::vector<ThreadKind> module_threads);
  // The web configuration file's settings, watched for changes; none without such a file.
  Result<std::unique_ptr<webconfig::Reloader>> startWebSecurity();
  void unpackSettings();

  expo::Registry promReg;
  std::vector<HandlerFunc> handlers_;
  std::once_flag callback_;
  std::shared_ptr<webconfig::Reloader> security_;  // before server_: its handler reads it
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<ratelimit::RateLimiter> limiter_;  // owns the refill thread
  std::shared_ptr<HttpCounters> counters_;
  std::shared_ptr<ReloadStatus> reloads_;
  std::size_t connection_limit_ = 0;
  bool stop_timed_out_ = false;
};

std::unique_ptr<Server> NewServer(std::string name, std::string version);

}  // namespace corvane::server
