// The scrape against a real libvirtd with running domains (scripts/sandbox-hypervisor up). Tests that
// need the daemon skip, saying so, when none answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/scrape/scrape_bound.hpp"
#include "support/log_capture.hpp"
#include "unit/metrics/cpu_samples.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kUnreachableUri = "qemu:///system?socket=/nonexistent";
constexpr const char* kUnreachableError =
    "ERROR Failed to connect to libvirt: virError(Code=38, Domain=7, Message='Failed to connect socket to "
    "'/nonexistent': No such file or directory')";

std::set<std::string> Names(const std::vector<CpuSample>& samples) {
  std::set<std::string> names;
  for (const CpuSample& s : samples) names.insert(s.vm);
  return names;
}

class Hypervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics::SilenceLibvirtErrorPrinting();
    if (!DaemonAnswers()) {
      GTEST_SKIP() << "no libvirtd answers on " << kSystemUri
                   << "; start the sandbox first: scripts/sandbox-hypervisor up 3";
    }
    if (RunningDomains().size() < 2) {
      GTEST_SKIP() << "needs at least two running domains; run scripts/sandbox-hypervisor up 3";
    }
  }

  metrics::NativeLibvirtApi api_;
};

TEST_F(Hypervisor, OneSamplePerRunningDomainAsVirshReportsIt) {
  LogCapture log;
  const std::string host = VirshHostname();
  const auto before = CpuSystemTimes();
  const auto samples = ScrapeSamples(api_, kSystemUri);
  const auto after = CpuSystemTimes();

  EXPECT_EQ(Names(samples), RunningDomains());
  EXPECT_EQ(samples.size(), Names(samples).size()) << "one sample per domain";
  for (const CpuSample& sample : samples) {
    SCOPED_TRACE(sample.vm);
    EXPECT_EQ(sample.host, host);
    ASSERT_TRUE(before.count(sample.vm) && after.count(sample.vm));
    // The domains keep running between the reads: the scrape's value lies between virsh's two.
    EXPECT_GE(sample.value, static_cast<double>(before.at(sample.vm)));
    EXPECT_LE(sample.value, static_cast<double>(after.at(sample.vm)));
  }
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system"));
}

TEST_F(Hypervisor, DomainStartedOrDestroyedShowsAtTheNextScrape) {
  LogCapture log;
  TransientDomain extra("corvane-test-" + std::to_string(getpid()));
  EXPECT_EQ(Names(ScrapeSamples(api_, kSystemUri)).count(extra.name()), 1U);

  extra.Destroy();
  EXPECT_EQ(Names(ScrapeSamples(api_, kSystemUri)).count(extra.name()), 0U);
}

TEST_F(Hypervisor, EmptyUriOpensLibvirtsDefaultConnection) {
  LogCapture log;
  ASSERT_EQ(unsetenv("LIBVIRT_DEFAULT_URI"), 0);
  EXPECT_EQ(Names(ScrapeSamples(api_, "")), RunningDomains());

  // The default is libvirt's to choose: it follows LIBVIRT_DEFAULT_URI.
  ASSERT_EQ(setenv("LIBVIRT_DEFAULT_URI", kUnreachableUri, 1), 0);
  EXPECT_THAT(ScrapeSamples(api_, ""), IsEmpty());
  ASSERT_EQ(unsetenv("LIBVIRT_DEFAULT_URI"), 0);

  EXPECT_THAT(log.Lines(),
              ElementsAre("INFO Connecting to libvirt URI: ", "INFO Connecting to libvirt URI: ", kUnreachableError));
}

// A bounded scrape that libvirt answers in time gives what the inline scrape gives, from its worker.
TEST_F(Hypervisor, BoundedScrapeInTimeGivesEveryRunningDomain) {
  LogCapture log;
  metrics::BoundedScrapes scrapes(std::make_shared<metrics::NativeLibvirtApi>());
  std::set<std::string> names;
  for (const auto& sample : scrapes.Scrape(kSystemUri, std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
    EXPECT_EQ(sample.host, VirshHostname());
    names.insert(sample.vm);
  }
  EXPECT_EQ(names, RunningDomains());
  EXPECT_EQ(scrapes.Outstanding(), 0);
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: qemu:///system"));
}

// Needs no daemon: the socket path does not exist.
TEST(HypervisorUnreachable, SocketThatDoesNotExistGivesLibvirtsError) {
  metrics::SilenceLibvirtErrorPrinting();
  LogCapture log;
  metrics::NativeLibvirtApi api;
  EXPECT_THAT(ScrapeSamples(api, kUnreachableUri), IsEmpty());
  EXPECT_THAT(log.Lines(),
              ElementsAre(std::string("INFO Connecting to libvirt URI: ") + kUnreachableUri, kUnreachableError));
}

// Scrapes on several threads at once, half of them failing: each thread gets its own error text and its
// own full set of samples.
TEST_F(Hypervisor, ConcurrentScrapesKeepTheirOwnResults) {
  const std::set<std::string> running = RunningDomains();
  LogCapture log;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::set<std::string>>> seen(4);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        seen[t].push_back(Names(ScrapeSamples(api_, t % 2 == 0 ? kSystemUri : kUnreachableUri)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (std::size_t t = 0; t < seen.size(); ++t) {
    for (const auto& names : seen[t]) EXPECT_EQ(names, t % 2 == 0 ? running : std::set<std::string>{});
  }
  std::size_t errors = 0;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("ERROR", 0) == 0) {
      EXPECT_EQ(line, kUnreachableError);
      ++errors;
    }
  }
  EXPECT_EQ(errors, 20U);
}

// 1,000 scrapes, every fourth failing, leave no client connection of this process in the daemon.
TEST_F(Hypervisor, ThousandScrapesLeaveNoConnectionBehind) {
  LogCapture log;
  std::size_t samples = 0;
  for (int i = 0; i < 1000; ++i) {
    samples += ScrapeSamples(api_, i % 4 == 3 ? kUnreachableUri : kSystemUri).size();
  }
  EXPECT_GE(samples, 750U * 2);
  EXPECT_EQ(LibvirtdClientPids().count(getpid()), 0U);
}

// A few real scrapes, successful and failing, for the memory check below to watch.
TEST_F(Hypervisor, RealScrapesForTheMemoryCheck) {
  LogCapture log;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(ScrapeSamples(api_, kSystemUri).empty());
    EXPECT_TRUE(ScrapeSamples(api_, kUnreachableUri).empty());
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// Runs the real scrapes above under valgrind's memcheck: no definite leak and no memory error.
TEST_F(Hypervisor, MemcheckFindsNoLeakInRealScrapes) {
  if (kUnderSanitizer) GTEST_SKIP() << "valgrind cannot run a binary built with a sanitizer";
  if (RunCommand("command -v valgrind >/dev/null").status != 0) GTEST_SKIP() << "valgrind is not installed";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const CommandOutput run =
      RunCommand("valgrind --quiet --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=97 " + self +
                 " --gtest_filter=Hypervisor.RealScrapesForTheMemoryCheck 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace corvane::testing
