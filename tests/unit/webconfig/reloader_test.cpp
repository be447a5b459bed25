#include "webconfig/reloader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/certificates.hpp"
#include "support/recorder.hpp"

namespace corvane::webconfig {
namespace {

using namespace std::chrono_literals;

// Records what the reloader reports, and waits for it.
class Events : public testing::Recorder<std::string> {
 public:
  ReloadEvents Sink() {
    return {.reloaded = [this] { Add("reloaded"); }, .failed = [this](const Error& e) { Add(e.message()); }};
  }
};

// Replaces a file in one step, as a check in the middle of a rewrite would see a half-written file.
void Replace(const testing::TempDir& dir, const std::string& name, const std::string& content) {
  dir.Write(name + ".new", content);
  std::filesystem::rename(dir.Path(name + ".new"), dir.Path(name));
}

// A reloader that checks every 20 ms a web.yml naming the server's certificate and key.
class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("web.yml", "tls_server_config: {cert_file: server.pem, key_file: server-key.pem}\n");
    auto loaded = LoadSecurity(web);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    initial = *loaded;
    auto started = Reloader::Start(web, initial, 20ms, events.Sink());
    ASSERT_TRUE(started.ok());
    reloader = std::move(*started);
  }

  testing::Certificates certs;
  const testing::TempDir& dir = certs.dir();
  const std::string web = dir.Path("web.yml");
  std::shared_ptr<const Security> initial;
  Events events;
  std::unique_ptr<Reloader> reloader;  // last: stops before what it reports to
};

TEST_F(ReloaderTest, ChangesLoadAndBadChangesKeepTheLastGoodSettingsReportedOnce) {
  const auto first = reloader->Current();
  EXPECT_EQ(first, initial);

  // A certificate rotated in place, as a renewal tool would do it: both files renamed over the old ones.
  Replace(dir, "server-key.pem", dir.Read("server2-key.pem"));
  Replace(dir, "server.pem", dir.Read("server2.pem"));
  ASSERT_TRUE(events.WaitFor(1));
  // Between the two renames the key and certificate may not have matched for one check.
  ASSERT_TRUE(events.WaitFor(events.Seen().back() == "reloaded" ? 1 : 2));
  EXPECT_EQ(events.Seen().back(), "reloaded");
  const auto second = reloader->Current();
  EXPECT_NE(second->tls, first->tls);

  const std::size_t before = events.Seen().size();
  Replace(dir, "web.yml", "tls_server_config: {cert_file: server.pem, key_file: wrong-key.pem}\n");
  ASSERT_TRUE(events.WaitFor(before + 1));
  EXPECT_EQ(events.Seen().back(), "web configuration file " + web + ": tls_server_config: key_file " +
                                      dir.Path("wrong-key.pem") + " does not match the certificate of cert_file " +
                                      dir.Path("server.pem"));
  EXPECT_EQ(reloader->Current(), second);

  Replace(dir, "web.yml", "basic_auth_users: {}\n");
  ASSERT_TRUE(events.WaitFor(before + 2));
  EXPECT_EQ(events.Seen().back(), "web configuration file " + web + ": turning TLS on or off needs a restart");
  reloader->CheckNow();  // more checks: no further report for the same change
  reloader->CheckNow();
  EXPECT_EQ(events.Seen().size(), before + 2);
  EXPECT_EQ(reloader->Current(), second);
}

TEST_F(ReloaderTest, SettingsThatNameAFileNotThereYetLoadOnceItAppears) {
  Replace(dir, "web.yml", "tls_server_config: {cert_file: next.pem, key_file: next-key.pem}\n");
  ASSERT_TRUE(events.WaitFor(1));
  EXPECT_NE(events.Seen().back().find("next.pem"), std::string::npos) << events.Seen().back();
  reloader->CheckNow();  // more checks that fail the same way: reported once
  reloader->CheckNow();
  EXPECT_EQ(events.Seen().size(), 1U);

  Replace(dir, "next-key.pem", dir.Read("server2-key.pem"));
  Replace(dir, "next.pem", dir.Read("server2.pem"));
  ASSERT_TRUE(events.WaitFor(2));
  ASSERT_TRUE(events.WaitFor(events.Seen().back() == "reloaded" ? 2 : 3));
  EXPECT_EQ(events.Seen().back(), "reloaded");
  EXPECT_NE(reloader->Current()->tls, initial->tls);
}

}  // namespace
}  // namespace corvane::webconfig
