#pragma once
// libvirt's own client log of the real binary, read connection by connection: which calls of the remote
// protocol each connection sent, in order, so that a test can say what a scrape costs in RPCs.

#include <map>
#include <string>
#include <vector>

#include "support/corvane.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

inline constexpr const char* kRemoteProgram = "536903814";  // libvirt's remote protocol; keepalive has one of its own
inline constexpr const char* kConnectClose = "2";           // REMOTE_PROC_CONNECT_CLOSE

// One connection's messages in the order it sent them: the procedure of each call of the remote protocol,
// "keepalive" for a keepalive message.
using Messages = std::vector<std::string>;

// The messages of a stretch of the log, by connection: those closed within it, in the order they closed,
// and those still open at its end, by the client's address.
struct Connections {
  std::vector<Messages> closed;
  std::map<std::string, Messages> open;
};

Connections ByConnection(const std::string& log);

// How often a connection of `connections` sent `message`.
long Count(const Connections& connections, const std::string& message);

// A corvane whose libvirt client logs every RPC it sends into its own folder.
class LoggedCorvane {
 public:
  LoggedCorvane(const std::string& config, const std::string& libvirt_uri);

  // The messages of `count` scrapes one after the other; none when a scrape fails.
  Connections Scrape(int count);

  // The messages of the whole run so far, the event connection's included.
  [[nodiscard]] Connections Everything() const { return ByConnection(ReadFile(LogPath())); }
  [[nodiscard]] const std::string& last_body() const { return last_body_; }

 private:
  [[nodiscard]] std::string LogPath() const { return log_dir_.Path("libvirt-client.log"); }

  TempDir log_dir_;  // before the binary, which writes into it
  Corvane corvane_;
  std::string last_body_;
};

}  // namespace corvane::testing
