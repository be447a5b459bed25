// The run sequence (exporter.hpp), not the module src/exporter/.
#include "exporter.hpp"

#include <thread>

#include "logger/logger.hpp"
#include "metrics/init.hpp"
#include "server/server.hpp"

namespace corvane {

namespace {
// A server whose shutdown left requests running past the deadline stays alive until the process ends:
// those requests still use it, and the process ends right after the run sequence.
server::Server* g_lingering_server = nullptr;
}  // namespace

bool ShutdownLeftRequestsRunning() { return g_lingering_server != nullptr; }

MaybeError Run(const std::string& name, const std::string& version) {
  logger::InitDefaultLog();
  auto server = server::NewServer(name, version);
  server->PrintVersion();
  if (auto err = server->SetUp(metrics::ThreadKinds())) {
    logger::Errorf("SetUp error: {}", *err);
    return err;
  }
  metrics::ApplyLibvirtSettings(server->LibvirtConfig);
  if (server->ExporterConfig.SelfMetrics) metrics::EnableSelfMetrics(server->SelfSource());

  std::thread serving([&server = *server] {
    if (auto err = server.Run()) {
      logger::Errorf("Run error: {}", *err);
      server.Error = std::move(err);
    }
    server.Exit();
  });
  server->ExitSignal.Wait();
  server->Stop();
  serving.join();  // the listener is closed by now, so serving has returned or is about to
  logger::Infof("Exit exporter server completed");
  MaybeError result = server->Error;
  if (server->StopTimedOut()) g_lingering_server = server.release();
  return result;
}

}  // namespace corvane
