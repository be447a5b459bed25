#include <csignal>
#include <cstdio>

#include "exporter.hpp"

int main() {
  // A client that goes away mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  if (auto err = corvane::Run("corvane", CORVANE_VERSION)) {
    std::fprintf(stderr, "%s\n", err->message().c_str());
    return 1;
  }
  return 0;
}
