/*
 * Turns libvirt's client log into lists of messages per connection. LoggedCorvane points the
 * library's log at a file in its own folder, and Scrape passes only the text added since it began
 * to ByConnection, which picks the values out of each line with Field.
 */
#include "support/rpc_log.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

namespace corvane::testing {
namespace {

std::string Field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  // Skips the blank, the name and the "=": with " proc=2" found at 10, the value starts at 10 + 4
  // + 2 = 16.
  const auto start = at + name.size() + 2;
  // With no blank after the value, the length stays huge and substr stops at the line's end.
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

Connections ByConnection(const std::string& log) {
  Connections connections;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("RPC_CLIENT_MSG_TX_QUEUE:") == std::string::npos) continue;
    const bool remote = Field(line, "prog") == kRemoteProgram;
    const std::string client = Field(line, "client");
    Messages& sent = connections.open[client];
    sent.push_back(remote ? Field(line, "proc") : "keepalive");
    if (remote && sent.back() == kConnectClose) {
      // Moves the list out before the erase, since `sent` refers into the map; a later message
      // from the same address then starts a new connection.
      connections.closed.push_back(std::move(sent));
      connections.open.erase(client);
    }
  }
  return connections;
}

long Count(const Connections& connections, const std::string& message) {
  long count = 0;
  for (const Messages& sent : connections.closed) count += std::count(sent.begin(), sent.end(), message);
  for (const auto& [client, sent] : connections.open) count += std::count(sent.begin(), sent.end(), message);
  return count;
}

LoggedCorvane::LoggedCorvane(const std::string& config, const std::string& libvirt_uri)
    : corvane_({.extra_config = config,
                .level = "info",
                .libvirt_uri = libvirt_uri,
                .env = {{"LIBVIRT_LOG_FILTERS", "2:rpc"}, {"LIBVIRT_LOG_OUTPUTS", "2:file:" + LogPath()}}}) {}

Connections LoggedCorvane::Scrape(int count) {
  const std::size_t start = ReadFile(LogPath()).size();
  for (int i = 0; i < count; ++i) {
    const auto answer = corvane_.Get("/metrics");
    if (!answer || answer->status != 200) return {};
    last_body_ = answer->body;
  }
  return ByConnection(ReadFile(LogPath()).substr(start));
}

}  // namespace corvane::testing
