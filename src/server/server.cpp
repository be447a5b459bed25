/*
 * Wires the exporter into one HTTP server and takes it through SetUp(), Run() and Stop(). SetUp
 * reads flags and configuration, starts logging and builds the routes, the connection bound and
 * the optional web security. A metrics request passes the middleware chain, then the check of the
 * parts it selects, and then the gathering; the page routes answer from bytes fixed beforehand.
 * Run blocks while serving. A signal leads to Exit(), which only closes ExitSignal; shutting the
 * server down is left to Stop().
 */
#include "server/server.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <vector>

#include "common/version.hpp"
#include "config/config.hpp"
#include "exporter/config.hpp"
#include "exporter/init.hpp"
#include "exporter/registry.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/parts.hpp"
#include "lib/flags/flags.hpp"
#include "lib/http/connection_bound.hpp"
#include "lib/http/router.hpp"
#include "logger/logger.hpp"
#include "logger/setup.hpp"
#include "server/connection_reserve.hpp"
#include "server/head.hpp"
#include "server/landpage.hpp"
#include "server/ratelimit_middleware.hpp"
#include "server/websecurity.hpp"
#include "utils/signal.hpp"

namespace corvane::server {

namespace {

// The parts of the exposition that a scrape's query selects, checked against every part this process has
// and every part there is.
Result<expo::PartSelection> RequestedParts(std::string_view raw_query) {
  auto parts = expo::ParsePartSelection(raw_query);
  // A parse error and an unrestricted selection both go back as they are; only a real selection
  // needs checking against the lists.
  if (!parts || parts->All()) return parts;
  std::vector<std::string_view> known(config::kStatsGroupNames.begin(), config::kStatsGroupNames.end());
  known.insert(known.end(), config::kSourceNames.begin(), config::kSourceNames.end());
  // In the order of the configuration's lists, which is how an error lists them.
  const std::vector<std::string_view> registered = exporter::DefaultRegistry().Parts();
  std::vector<std::string_view> configured;
  // Filtering `known`, not copying `registered`, is what keeps the order: known a, b, c with
  // registered c, a gives a, c.
  std::copy_if(known.begin(), known.end(), std::back_inserter(configured), [&](std::string_view part) {
    return std::find(registered.begin(), registered.end(), part) != registered.end();
  });
  if (auto err = expo::CheckPartSelection(*parts, known, configured)) return *err;
  return parts;
}

// The metrics path must be a route of its own beside "/" and "/favicon.ico".
MaybeError CheckMetricsPath(const std::string& path) {
  // The empty test guards front(). A clash with the page routes has to be caught here, because
  // AddRoute ignores what the router returns.
  if (path.empty() || path.front() != '/' || path == "/" || path == "/favicon.ico") {
    return corvane::Error("invalid metrics path \"" + path +
                          "\": it must begin with \"/\" and differ from \"/\" and \"/favicon.ico\"");
  }
  return std::nullopt;
}

// Routes are set up once, with patterns checked beforehand: a refused pattern cannot happen.
void AddRoute(http::Router& router, const std::string& pattern, http::Handler handler) {
  [[maybe_unused]] auto unique = router.Handle(pattern, std::move(handler));
}

// The limiter the flags ask for; empty, and said, when it cannot be made.
std::shared_ptr<ratelimit::RateLimiter> NewRateLimiterOrSay(const RateLimitFlags& limits) {
  auto made = ratelimit::NewRateLimiter(limits.interval, limits.size);
  if (made) return std::move(made.value());
  logger::Errorf("ratelimit middleware init error: {}", made.error());
  return nullptr;
}

// The TLS context in force at each new connection; none (plain HTTP) without TLS settings.
http::TlsContextSource TlsSource(const webconfig::Reloader* security) {
  // Whether TLS is used is settled here, once. The function returned below asks for the current
  // context each time, so a reload can change the certificates but cannot turn a plain HTTP server
  // into an HTTPS one.
  if (security == nullptr || !security->Current()->tls) return {};
  // Holds a reference, not ownership, so the reloader must outlive the server's use of this
  // function.
  return [&reloader = *security] { return reloader.Current()->tls; };
}

// The HTTP server, bounded by `bound`, its connection events counted and, when they matter, logged.
std::unique_ptr<http::Server> NewHttpServer(const std::string& address, http::Handler handler,
                                            const http::ConnectionBound& bound,
                                            const std::shared_ptr<HttpCounters>& counters, http::TlsContextSource tls) {
  // Both callbacks share ownership of the counters, and copies of the event callback share one
  // ConnectionReport.
  return std::make_unique<http::Server>(
      address, std::move(handler), http::Limits{.connections = bound.connections, .stack_bytes = kConnectionStackBytes},
      [report = std::make_shared<ConnectionReport>(bound), counters](const http::ConnectionEvent& event) {
        counters->Count(event);
        (*report)(event);
      },
      std::move(tls), [counters](int status, const std::string& path) { counters->CountAnswer(status, path); });
}

// The landing page on "/" (which also answers every path no other route takes) and the icon.
MaybeError AddPageRoutes(http::Router& router, LandingPageConfig page_config) {
  auto page = NewLandingPage(std::move(page_config));
  if (!page) {
    logger::Errorf("Failed to create landing page: {}", page.error());
    return page.error();
  }
  // The handler's copy of this pointer keeps the page alive for as long as the route exists.
  auto landing = std::make_shared<const LandingPage>(std::move(page.value()));
  AddRoute(router, "/", [landing](const http::Request& req, http::Response& res) {
    // Without this test a mistyped path would get the landing page instead of a 404.
    if (req.path != "/") return http::NotFound(res);
    res.SetHeader("Content-Type", std::string(LandingPage::kContentType));
    res.body = landing->Body();
  });
  AddRoute(router, "/favicon.ico", [](const http::Request&, http::Response& res) {
    res.SetHeader("Content-Type", std::string(kFaviconContentType));
    res.body = std::string(Favicon());
  });
  return std::nullopt;
}

}  // namespace

void ExitChannel::Close() {
  std::lock_guard lock(mu_);
  // Set under the mutex, so a waiter cannot miss it between testing the flag and going to sleep.
  // Nothing here resets it, so a second Close() changes nothing.
  closed_ = true;
  closed_cv_.notify_all();
}

void ExitChannel::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and a Wait() that starts after Close(), which returns
  // at once.
  closed_cv_.wait(lock, [this] { return closed_; });
}

Server::Server(std::string name, std::string version)
    : Name(std::move(name)),
      Version(version.empty() ? kVersion : std::move(version)),
      CommonConfig(exporter::DefaultConfig()) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(std::string name, std::string version) {
  return std::make_unique<Server>(std::move(name), std::move(version));
}

void Server::PrintVersion() const { logger::Printf("{} version: {}\n", Name, Version); }

MaybeError Server::SetUp(std::vector<ThreadKind> module_threads) {
  // The order matters: loadConfig takes the file's path from a flag, and setupLog takes its
  // settings from the loaded configuration.
  parse();
  loadConfig();
  if (auto err = setupLog()) {
    logger::Errorf("SetUp error: {}", *err);
    return err;
  }
  if (auto err = setupHttpServer(std::move(module_threads))) {
    logger::Errorf("SetUp error: {}", *err);
    return err;
  }
  unpackSettings();
  logger::Infof("Using command-line parameters to override configuration parameters");
  // Assigned after unpackSettings, so the flag's value replaces whatever the file put there.
  ExporterConfig.ScrapeUri = config::ScrapeUriFlag();
  return std::nullopt;
}

std::shared_ptr<const exporter::Metric> Server::SelfSource() const {
  // Call this after a successful SetUp(): until then `counters_` is unset, and Collect reads
  // through it without a test. The qualifier is needed because the member function hides the class
  // of the same name.
  return std::make_shared<server::SelfSource>(SelfInputs{
      .version = Version,
      .counters = counters_,
      .connections =
          [server = std::weak_ptr<http::Server>(server_)] {
            // The weak pointer keeps the metric from prolonging the server's life; once the server
            // is gone a default PhaseCounts is reported.
            const auto serving = server.lock();
            return serving ? serving->Connections() : http::PhaseCounts{};
          },
      .connection_limit = connection_limit_,
      .security = security_,
      .reloads = reloads_,
  });
}

void Server::parse() { flags::ParseOrExit(); }

void Server::loadConfig() { exporter::LoadConfig(exporter::ConfigPathFlag(), CommonConfig); }

MaybeError Server::setupLog() { return logger::SetupLog(CommonConfig.Logging); }

void Server::unpackSettings() {
  // Not fatal, unlike the errors in setupHttpServer: the failure is logged and set-up goes on.
  if (auto err = exporter::Unpack(exporter::ConfigPathFlag(), ExporterConfig, LibvirtConfig)) {
    logger::LogValues(logger::Level::kError, "Failed to unpack config: ", *err);
    logger::Infof("Use default config");
  }
}

MaybeError Server::setupHttpServer(std::vector<ThreadKind> module_threads) {
  exporter::RegisterPrometheus(promReg);

  if (auto err = CheckMetricsPath(CommonConfig.MetricsPath)) {
    logger::Errorf("Failed to register the metrics path: {}", *err);
    return err;
  }
  auto router = std::make_shared<http::Router>();
  // The route captures `this`, so the Server object must stay in place for as long as requests can
  // arrive.
  AddRoute(*router, CommonConfig.MetricsPath,
           [this](const http::Request& req, http::Response& res) { ServeHTTP(req, res); });
  if (const auto& limits = RateLimitFlagValues(); limits.enabled) {
    limiter_ = NewRateLimiterOrSay(limits);
    // Added even when the limiter could not be made. Handlers given to Use() before SetUp() run
    // ahead of it, later ones after it.
    handlers_.push_back(Ratelimit(limiter_));
  }

  // The router is shared, so routes added after this line are still served through the handler.
  http::Handler handler = [router](const http::Request& req, http::Response& res) { router->Serve(req, res); };
  auto counters = std::make_shared<HttpCounters>(CommonConfig.MetricsPath);
  auto security = startWebSecurity();
  // Two levels: an error here stops the set-up, while a result holding a null pointer means that
  // no web configuration file is named.
  if (!security) return security.error();
  // Wraps the handler in front of the router, so it covers the landing page and the icon as well
  // as the metrics path.
  if (*security) handler = Secure(**security, std::move(handler), counters);

  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  // Comes after the limiter and the web security are settled, since the presence of each enters
  // the reserve.
  const auto reserve = DeriveConnectionReserve(
      ThreadsBesidesConnections(std::move(module_threads), limiter_ != nullptr, *security != nullptr));
  const auto bound = http::ConnectionBoundOfThisProcess(reserve, kConnectionStackBytes);
  http::TlsContextSource tls = TlsSource(security->get());
  // `tls` is tested here before it is moved into the server below. The flush makes the line appear
  // at once even when stdout is a pipe or a file.
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name, tls ? "https" : "http", address).c_str(),
             stdout);
  std::fflush(stdout);
  auto server = NewHttpServer(address, std::move(handler), bound, counters, std::move(tls));

  if (auto err = AddPageRoutes(
          *router, {.CSS = "", .Name = Name, .Links = {{CommonConfig.MetricsPath, "Metrics"}}, .Version = Version})) {
    return err;
  }
  // These four members are set only after the last step that can fail, so an error return leaves
  // them as they were.
  counters_ = std::move(counters);
  connection_limit_ = bound.connections;
  // Moves the owning pointer, not the reloader itself, so the reference held by the TLS source
  // stays valid.
  security_ = std::move(*security);
  server_ = std::move(server);
  logger::Infof("Server is running on {}", address);
  return std::nullopt;
}

Result<std::unique_ptr<webconfig::Reloader>> Server::startWebSecurity() {
  auto web_config = exporter::WebConfigFile(exporter::ConfigPathFlag());
  if (!web_config) return web_config.error();
  if (web_config->empty()) return std::unique_ptr<webconfig::Reloader>();
  // Made before the reloader starts, because the reloader's start takes it as the place to report
  // to.
  reloads_ = std::make_shared<ReloadStatus>();
  return StartWebSecurity(*web_config, reloads_);
}

void Server::Use(std::initializer_list<HandlerFunc> handlers) {
  // Handlers run in the order they were added. ServeHTTP walks this vector without a lock, so
  // finish adding before the server runs.
  handlers_.insert(handlers_.end(), handlers.begin(), handlers.end());
}

void Server::ServeHTTP(const http::Request& request, http::Response& response) {
  Request req{request, response, std::nullopt, handlers_};
  for (const auto& handler : handlers_) {
    handler(req);
    // The handler that set the error has already written the whole answer, so later handlers and
    // the gathering are skipped.
    if (req.Error) return;
  }
  auto parts = RequestedParts(request.raw_query);
  if (!parts) {
    logger::Debugf("Refused the parts that a scrape selects: {}", parts.error());
    response.status = 400;
    // Plain text together with "nosniff" tells a browser not to interpret the message as HTML.
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    response.body = parts.error().message() + "\n";
    return;
  }
  // A scraper that says how long it will wait gets its answer in time, even while libvirt hangs.
  expo::GatherContext context = expo::ScrapeContext(request.Header(expo::kScrapeTimeoutHeader));
  context.parts = std::move(*parts);
  // Accept-Encoding is passed with all its values, Accept as a single one.
  auto answer = expo::ServeMetrics(promReg, request.Header("Accept"), request.HeaderValues("Accept-Encoding"), context);
  response.status = answer.status;
  for (auto& [name, value] : answer.headers) response.SetHeader(name, std::move(value));
  response.body = std::move(answer.body);
}

MaybeError Server::Run() {
  // Lives until Run() returns, so signals are watched during the blocking ListenAndServe call.
  // SetUp() must have succeeded, as `server_` is used without a test.
  utils::SignalWatcher watcher([this] { Exit(); });
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  if (auto err = server_->ListenAndServe()) {
    logger::Errorf("ListenAndServe Error: {}\n", *err);
    return err;
  }
  return std::nullopt;
}

void Server::Exit() {
  // However many signals or direct calls arrive, the channel is closed once.
  std::call_once(callback_, [this] { ExitSignal.Close(); });
}

void Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  // A steady clock keeps the time allowed unaffected by changes to the system clock.
  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  if (server_->Shutdown(deadline) == http::ShutdownResult::kDeadlineExceeded) {
    // Records the timeout in the object, since Stop() returns nothing; the early return skips the
    // "gracefully stopped" message.
    stop_timed_out_ = true;
    logger::Warnf("Server shutdown timed out");
    return;
  }
  logger::Infof("Server gracefully stopped");
}

}  // namespace corvane::server
