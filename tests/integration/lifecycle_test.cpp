// Start-up, shutdown on signals and listener failure of the real binary.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/corvane.hpp"

namespace corvane::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Positions of `lines` in `text`, each searched after the previous one; fails when one is missing.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  // The search resumes behind each match, so matches cannot overlap and a text listed twice must
  // occur twice. A failed ASSERT leaves only this helper; the calling test goes on.
  std::size_t at = 0;
  for (const auto& line : lines) {
    auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing \"" << line << "\" in order in:\n" << text;
    at = found + line.size();
  }
}

struct SignalCase {
  int signo;
  // Serves twice: as the text the log must show for the signal, and as the test's name suffix, so
  // it has to stay a valid test name.
  const char* name;
};

class ShutdownOnSignal : public ::testing::TestWithParam<SignalCase> {};

// The whole log, so that a line more or less than start-up and shutdown write fails the test.
TEST_P(ShutdownOnSignal, LogsTheShutdownSequenceAndExitsZero) {
  Corvane corvane;
  ASSERT_TRUE(corvane.WaitUntilRunning()) << corvane.process().Stderr();
  corvane.process().Signal(GetParam().signo);
  // The exit is awaited first, so the log is complete when it is compared as a whole.
  ASSERT_EQ(corvane.process().Wait(10s), 0);

  EXPECT_THAT(corvane.LogMessages(),
              ::testing::ElementsAre("INFO Server is running on 127.0.0.1:0",
                                     "INFO Using command-line parameters to override configuration parameters",
                                     "INFO corvane sucessfully setup. SetUp running.", "INFO Runing  corvane",
                                     std::string("INFO service received signal: ") + GetParam().name,
                                     "INFO Stopping Server", "INFO Shutting down server...",
                                     "INFO Server gracefully stopped", "INFO Exit exporter server completed"));
  EXPECT_THAT(corvane.process().Stdout(), EndsWith("\nShutting down server..."));
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownOnSignal,
                         ::testing::Values(SignalCase{SIGTERM, "terminated"}, SignalCase{SIGINT, "interrupt"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Both lines name the configured address: the harness configures port 0 and lets the system pick one.
// A `libvirt` mapping adds one start-up line, and only one.
TEST(Lifecycle, StartUpPrintsTheListeningLineAndTheVersion) {
  // The expected log is put together as these two lines, then the case's settings lines, then
  // `serving`, which also fixes where the extra line belongs. The empty configuration expects four
  // messages in all, the `libvirt` one five.
  const std::vector<std::string> start = {"INFO Server is running on 127.0.0.1:0",
                                          "INFO Using command-line parameters to override configuration parameters"};
  const std::vector<std::string> serving = {"INFO corvane sucessfully setup. SetUp running.", "INFO Runing  corvane"};
  struct Case {
    std::string config;
    std::vector<std::string> settings_lines;
  };
  const Case cases[] = {
      {"", {}},
      {"libvirt:\n  stats: []\n",
       {"INFO Domain statistics: exporting no statistics groups (only the cpu group requested from libvirt); nowait "
        "off"}},
  };
  for (const auto& [config, settings_lines] : cases) {
    Corvane corvane({.extra_config = config});
    ASSERT_TRUE(corvane.WaitUntilRunning());
    EXPECT_THAT(corvane.process().Stdout(), HasSubstr("Listening and serving corvane on [http://127.0.0.1:0]\n"));
    EXPECT_THAT(corvane.process().Stderr(), HasSubstr("level=info msg=\"corvane version: " CORVANE_VERSION "\\n\"\n"));
    std::vector<std::string> expected = start;
    expected.insert(expected.end(), settings_lines.begin(), settings_lines.end());
    expected.insert(expected.end(), serving.begin(), serving.end());
    EXPECT_EQ(corvane.LogMessages(), expected) << "configuration:\n" << config;
  }
}

// A unix socket that accepts connections and never answers: a libvirt daemon that hangs.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    // Nothing ever calls accept: the kernel completes connections into the listen backlog, so a
    // client connects successfully and then waits for an answer that does not come.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed struct supplies it, which is why one byte is held back.
    // The path has to fit in what remains, or the socket would be bound under a cut-off name.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentSocket() { ::close(fd_); }

 private:
  int fd_;
};

TEST(Lifecycle, AScrapePastTheDeadlineIsCutOffAfterOneSecond) {
  // Declared first so that it is destroyed last: the server goes before the socket it talks to,
  // and the socket before the directory holding its file.
  TempDir sockets;
  std::string socket_path = (sockets.path() / "libvirt.sock").string();
  SilentSocket hung_daemon(socket_path);
  Corvane corvane({.libvirt_uri = "qemu+unix:///system?socket=" + socket_path});
  ASSERT_TRUE(corvane.WaitUntilRunning());

  // The request blocks for as long as the server holds it, so it runs on its own thread while the
  // test waits for the log and sends the signal. Its result is ignored, since shutdown cuts it
  // off.
  std::thread scrape([&] { Fetch(corvane.port(), "GET", "/metrics"); });
  // The signal may only be sent once the scrape has reached libvirt. Sent earlier, it could find
  // no request in progress, and shutdown would finish without meeting its deadline.
  ASSERT_TRUE(corvane.WaitForLog("Connecting to libvirt URI: qemu+unix", 10s));
  auto signalled = std::chrono::steady_clock::now();
  corvane.process().Signal(SIGTERM);
  EXPECT_EQ(corvane.process().Wait(10s), 0);
  auto took = std::chrono::steady_clock::now() - signalled;
  scrape.join();

  // The lower bound shows that shutdown really waited for the running scrape, with 100 ms of slack
  // under the one second. The upper bound is loose to allow for a slow machine, yet still rules
  // out waiting on the hung daemon without limit.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  ExpectInOrder(corvane.Log(),
                {"Stopping Server", "[WARNING] ", "Server shutdown timed out\n", "Exit exporter server completed\n"});
}

TEST(Lifecycle, ASecondSignalDuringShutdownDoesNotCrash) {
  Corvane corvane;
  ASSERT_TRUE(corvane.WaitUntilRunning());
  // Sent back to back with no wait between them, so that the later ones can arrive while the first
  // is still being handled. The exit status must remain that of a single clean shutdown.
  corvane.process().Signal(SIGTERM);
  corvane.process().Signal(SIGINT);
  corvane.process().Signal(SIGTERM);
  EXPECT_EQ(corvane.process().Wait(10s), 0);
}

TEST(Lifecycle, AddressInUseEndsWithStatusOneAndTheErrorOnStandardError) {
  // The address leaves the port at zero, so the kernel picks a free one and getsockname reads it
  // back. The socket stays open until the server has exited, which keeps the port occupied
  // throughout.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  // The process is expected to exit without ever serving, so the harness must not wait for it to
  // serve.
  Corvane corvane({.extra_config = "port: " + port + "\n", .wait_until_serving = false});
  ASSERT_EQ(corvane.process().Wait(10s), 1);
  ::close(blocker);

  std::string error = "listen tcp 127.0.0.1:" + port + ": bind: address already in use";
  // The leading newline makes the error a whole line of its own, and EndsWith makes it the last
  // one.
  EXPECT_THAT(corvane.process().Stderr(), EndsWith("\n" + error + "\n"));
  ExpectInOrder(corvane.Log(), {"ListenAndServe Error: " + error + "\n", "Run error: " + error, "Stopping Server",
                                "Server gracefully stopped", "Exit exporter server completed"});
}

TEST(Lifecycle, MalformedListenAddressesFailWhenServingStarts) {
  // The inner quotes belong to the YAML value. The cases are an IPv6 address without brackets, one
  // with an unclosed bracket, and a name under the reserved .invalid domain, which may need a
  // resolver's answer before it fails; hence the longer wait below.
  for (const std::string address : {"\"::1\"", "\"[::1\"", "\"no-such-host.invalid\""}) {
    Corvane corvane({.extra_config = "address: " + address + "\n", .wait_until_serving = false});
    ASSERT_EQ(corvane.process().Wait(20s), 1) << address;
    EXPECT_THAT(corvane.Log(), HasSubstr("ListenAndServe Error: listen tcp")) << address;
    EXPECT_THAT(corvane.process().Stderr(), HasSubstr("listen tcp")) << address;
  }
}

}  // namespace
}  // namespace corvane::testing
