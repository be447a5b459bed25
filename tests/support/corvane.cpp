/*
 * Writes a configuration into a temporary directory, starts the binary on it and, unless told
 * otherwise, waits until the process listens. The port is found by watching the process, since the
 * configuration asks for port 0. Log queries read the whole file again on each call, so they see
 * what was written since.
 */
#include "support/corvane.hpp"

#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/poll.hpp"

namespace corvane::testing {

std::string Binary() {
#ifdef CORVANE_BINARY
  return CORVANE_BINARY;
#else
  return "corvane";
#endif
}

Corvane::Corvane(CorvaneOptions options) {
  // log_block follows log_path directly so that its indented lines still belong to `log:`;
  // extra_config comes last, back at the top level.
  std::string config = "address: 127.0.0.1\nport: 0\nlog:\n  level: " + options.level + "\n  log_path: " + LogPath() +
                       "\n" + options.log_block + options.extra_config;
  for (const auto& [name, content] : options.files) dir_.Write(name, content);
  auto config_path = dir_.Write("corvane.yaml", config);
  std::vector<std::string> args{"--config", config_path.string(), "--libvirt.uri=" + options.libvirt_uri};
  args.insert(args.end(), options.args.begin(), options.args.end());
  process_ = std::make_unique<Process>(
      Binary(), Process::Options{args, options.env, dir_.path().string(), options.rlimits, options.cgroup});
  if (!options.wait_until_serving) return;
  const auto port = WaitForListeningPort(*process_, std::chrono::seconds(20));
  if (!port) throw std::runtime_error("corvane did not start serving; its standard error:\n" + process_->Stderr());
  port_ = *port;
}

std::vector<std::string> Corvane::LogMessages() const {
  static const std::regex entry(R"(\[([A-Z]+)\] \S+  (?:\[[^\]]*\])?:  (.*))");
  std::vector<std::string> messages;
  std::istringstream log(Log());
  std::smatch parts;
  for (std::string line; std::getline(log, line);) {
    // "[INFO] 12:00  [a.cpp:7]:  ready" becomes "INFO ready".
    messages.push_back(std::regex_match(line, parts, entry) ? parts[1].str() + " " + parts[2].str() : line);
  }
  return messages;
}

bool Corvane::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Log().find(text) != std::string::npos; }, timeout);
}

}  // namespace corvane::testing
