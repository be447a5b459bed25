#include <csignal>
#include <cstdio>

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

  if (auto err = corvane::Run("corvane", CORVANE_VERSION)) {
    std::fprintf(stderr, "%s\n", err->message().c_str());
    return 1;
  }
  return 0;
}
