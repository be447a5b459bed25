// The production layer against the real libvirt library, where no daemon is needed: its error text,
// typed parameters, libvirt's built-in test driver and the silenced error printing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libvirt/virterror.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "cpu_samples.hpp"
#include "fake_libvirt.hpp"
#include "metrics/libvirt/libvirt_api.hpp"
#include "support/log_capture.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

TEST(FormatLibvirtError, WritesCodeDomainAndMessage) {
  EXPECT_EQ(metrics::FormatLibvirtError(38, 7, "Failed to connect socket to '/x': No such file").message(),
            "virError(Code=38, Domain=7, Message='Failed to connect socket to '/x': No such file')");
  EXPECT_EQ(metrics::FormatLibvirtError(0, 0, nullptr).message(), "virError(Code=0, Domain=0, Message='')");
}

TEST(NativeLibvirtApi, ReadsUnsignedParametersAndRejectsOtherTypes) {
  metrics::NativeLibvirtApi api;
  std::vector<virTypedParameter> params = {ULLongParam("cpu.system", 12), IntParam("cpu.user", 3)};
  const int n = static_cast<int>(params.size());

  auto found = api.TypedParamsGetULLong(params.data(), n, "cpu.system");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::optional<std::uint64_t>(12));

  auto absent = api.TypedParamsGetULLong(params.data(), n, "cpu.time");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, std::nullopt);

  auto mistyped = api.TypedParamsGetULLong(params.data(), n, "cpu.user");
  ASSERT_FALSE(mistyped.ok());
  EXPECT_THAT(mistyped.error().message(),
              MatchesRegex("virError\\(Code=8, Domain=[0-9]+, Message='.*cpu\\.user.*'\\)"));
}

// The built-in test driver needs no daemon; its one domain carries a state but no CPU statistics.
TEST(NativeLibvirtApi, TestDriverDomainWithoutCpuStatisticsGivesNoSample) {
  LogCapture log;
  metrics::NativeLibvirtApi api;

  EXPECT_THAT(ScrapeSamples(api, "test:///default"), IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: test:///default"));
}

// The test driver answers the CPU-statistics call, which its statistics call does not: the figures reach
// the sample through the real library's typed parameters.
TEST(NativeLibvirtApi, TestDriverDomainGivesItsSystemTimeFromTheCpuStatisticsCall) {
  LogCapture log;
  metrics::NativeLibvirtApi api;
  metrics::ScrapePlan plan;
  plan.cpu_from_cgroup = true;
  plan.groups = VIR_DOMAIN_STATS_STATE;

  const auto samples = metrics::RunScrape(api, {"test:///default", plan}).cpu;
  ASSERT_EQ(samples.size(), 1U);
  EXPECT_EQ(samples[0].vm, "test");
  EXPECT_GT(samples[0].value, 0);
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: test:///default"));
}

// The listing hands out one owner for the list and its handles; an ASan build sees a handle or the list
// itself left behind.
TEST(NativeLibvirtApi, TestDriverListsItsDomainAsOneOwnedList) {
  metrics::NativeLibvirtApi api;
  auto opened = api.ConnectOpen("test:///default");
  ASSERT_TRUE(opened.ok());
  const metrics::Connection conn(api, *opened);

  auto listed = api.ConnectListAllDomains(conn.get());
  ASSERT_TRUE(listed.ok());
  const metrics::Domains domains(api, *listed);
  ASSERT_EQ(domains.domains().size(), 1U);
  auto name = api.DomainGetName(domains.domains()[0]);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "test");
}

TEST(NativeLibvirtApi, UnknownDriverFailsWithLibvirtsError) {
  LogCapture log;
  metrics::NativeLibvirtApi api;

  EXPECT_THAT(ScrapeSamples(api, "nosuchdriver:///x"), IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: nosuchdriver:///x",
                                       MatchesRegex("ERROR Failed to connect to libvirt: virError\\(Code=[0-9]+, "
                                                    "Domain=[0-9]+, Message='.*nosuchdriver:///x.*'\\)")));
}

std::string StderrOfFailingOpen() {
  metrics::NativeLibvirtApi api;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(api.ConnectOpen("nosuchdriver:///x").ok());
  return ::testing::internal::GetCapturedStderr();
}

TEST(SilenceLibvirtErrorPrinting, KeepsLibvirtsOwnErrorsOffStandardError) {
  virSetErrorFunc(nullptr, nullptr);  // libvirt's own printing, as before start-up
  EXPECT_THAT(StderrOfFailingOpen(), ::testing::HasSubstr("nosuchdriver"));

  metrics::SilenceLibvirtErrorPrinting();
  EXPECT_THAT(StderrOfFailingOpen(), IsEmpty());
}

}  // namespace
}  // namespace corvane::testing
