#include "server/server.hpp"

#include <cstdio>

#include "lib/http/router.hpp"
#include "logger/logger.hpp"
#include "utils/signal.hpp"

namespace corvane::server {

namespace {
constexpr const char* kDefaultVersion = "1.0.0";
}  // namespace

void ExitChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  closed_cv_.notify_all();
}

void ExitChannel::Wait() {
  std::unique_lock lock(mu_);
  closed_cv_.wait(lock, [this] { return closed_; });
}

Server::Server(std::string name, std::string version)
    : Name(std::move(name)),
      Version(version.empty() ? kDefaultVersion : std::move(version)),
      CommonConfig(exporter::DefaultConfig()) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(std::string name, std::string version) {
  return std::make_unique<Server>(std::move(name), std::move(version));
}

void Server::PrintVersion() const { logger::Printf("{} version: {}\n", Name, Version); }

MaybeError Server::SetUp() {
  parse();
  loadConfig();
  if (auto err = setupLog()) {
    logger::Errorf("SetUp error: {}", *err);
    return err;
  }
  if (auto err = setupHttpServer()) {
    logger::Errorf("SetUp error: {}", *err);
    return err;
  }
  return std::nullopt;
}

void Server::parse() {}

void Server::loadConfig() {}

MaybeError Server::setupLog() { return std::nullopt; }

MaybeError Server::setupHttpServer() {
  auto router = std::make_shared<http::Router>();
  auto metrics = [this](const http::Request& req, http::Response& res) { ServeHTTP(req, res); };
  if (auto err = router->Handle(CommonConfig.MetricsPath, metrics)) {
    logger::Errorf("Failed to register the metrics path: {}", *err);
    return err;
  }

  std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name, "http", address).c_str(), stdout);
  std::fflush(stdout);
  server_ = std::make_unique<http::Server>(
      address, [router](const http::Request& req, http::Response& res) { router->Serve(req, res); });
  logger::Infof("Server is running on {}", address);
  return std::nullopt;
}

void Server::Use(std::initializer_list<HandlerFunc> handlers) {
  handlers_.insert(handlers_.end(), handlers.begin(), handlers.end());
}

void Server::ServeHTTP(const http::Request& request, http::Response& response) {
  Request req{request, response, std::nullopt, handlers_};
  for (const auto& handler : handlers_) {
    handler(req);
    if (req.Error) return;
  }
  serveExposition(request, response);
}

void Server::serveExposition(const http::Request&, http::Response& response) const {
  response.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  response.body = "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n";
}

MaybeError Server::Run() {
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
  std::call_once(callback_, [this] { ExitSignal.Close(); });
}

void Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  if (server_->Shutdown(deadline) == http::ShutdownResult::kDeadlineExceeded) {
    stop_timed_out_ = true;
    logger::Warnf("Server shutdown timed out");
    return;
  }
  logger::Infof("Server gracefully stopped");
}

}  // namespace corvane::server
