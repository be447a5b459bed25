#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/version.hpp"
#include "config/config.hpp"
#include "exporter.hpp"
#include "exporter/init.hpp"
#include "lib/flags/flags.hpp"
#include "metrics/init.hpp"
#include "server/init.hpp"

int main(int argc, char** argv) {
  // A client that goes away mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  // Module initialisation in its fixed order: the help listing and the registry depend on it.
  corvane::config::Init();
  corvane::exporter::Init();
  corvane::metrics::Init();
  corvane::server::Init();
  corvane::flags::SetProcessArguments(argc, argv);

  int status = 0;
  if (auto err = corvane::Run("corvane", corvane::kVersion)) {
    std::fprintf(stderr, "%s\n", err->message().c_str());
    status = 1;
  }
  if (corvane::ShutdownLeftRequestsRunning()) {
    // Requests cut off by the shutdown deadline still run on their threads and read flag values and the
    // server: end the process without running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
