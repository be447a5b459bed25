// The scrape core against a fake hypervisor: the failure paths a real daemon cannot be made to take on
// demand, the value rules, and the release of everything obtained on every path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cpu_samples.hpp"
#include "fake_libvirt.hpp"
#include "support/log_capture.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Matcher;

constexpr const char* kUri = "qemu:///system";
// Repeats the URI of kUri, so the two have to change together.
constexpr const char* kConnecting = "INFO Connecting to libvirt URI: qemu:///system";

FakeLibvirt::Domain Running(std::string name, std::uint64_t system_ns) {
  return {std::move(name), CpuParams(system_ns), false};
}

TEST(Scrape, EmitsEachDomainsSystemCpuTimeInLibvirtsOrder) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {Running("web", 1'500'000'000), Running("db", 250'000'000)};

  // The nanosecond count is emitted unscaled: 1'500'000'000 comes out as 1.5e9, not as 1.5
  // seconds.
  EXPECT_THAT(ScrapeSamples(hv, kUri), ElementsAre(CpuSample{"node1", "web", 1.5e9}, CpuSample{"node1", "db", 2.5e8}));
  EXPECT_THAT(log.Lines(), ElementsAre(kConnecting));
  EXPECT_EQ(hv.opened_uri, kUri);
  // The exact sequence is pinned: one stats call and one hostname call serve both domains, names
  // are looked up while the records are still held, and both results are freed before the
  // connection closes.
  EXPECT_THAT(hv.calls, ElementsAre("open", "stats", "hostname", "name web", "name db", "free hostname", "free records",
                                    "close"));
  hv.ExpectAllReleased();
}

TEST(Scrape, NoDomainsGivesNoSampleAndLogsOnlyTheConnectingLine) {
  LogCapture log;
  FakeLibvirt hv;

  EXPECT_THAT(ScrapeSamples(hv, kUri), IsEmpty());
  // An empty host is not an error: a failed scrape would give the same empty result, and only the
  // absence of an ERROR line tells the two apart.
  EXPECT_THAT(log.Lines(), ElementsAre(kConnecting));
  hv.ExpectAllReleased();
}

TEST(Scrape, EmptyUriOpensTheDefaultConnection) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {Running("web", 7)};

  EXPECT_THAT(ScrapeSamples(hv, ""), ElementsAre(CpuSample{"node1", "web", 7}));
  // The open call gets no URI at all rather than an empty one. The sample above proves that a
  // connection was made, so nullopt does not merely mean that nothing was opened.
  EXPECT_EQ(hv.opened_uri, std::nullopt);
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Connecting to libvirt URI: "));
  hv.ExpectAllReleased();
}

// Names are passed on byte for byte; whether a label may hold them is the metric model's decision.
TEST(Scrape, PassesNamesOnUnchecked) {
  LogCapture log;
  FakeLibvirt hv;
  // Neither name is valid UTF-8: 0xff can never occur in it, and the 0xc3 below starts a two-byte
  // sequence that the string ends without completing.
  hv.hostname = "n\xff";
  hv.domains = {Running("bad\xc3", 1), Running("ok", 2)};

  EXPECT_THAT(ScrapeSamples(hv, kUri), ElementsAre(CpuSample{"n\xff", "bad\xc3", 1}, CpuSample{"n\xff", "ok", 2}));
  hv.ExpectAllReleased();
}

// GoogleTest appends the result to the test's name, so a case's name must be unique within its
// suite and made of letters, digits or underscores.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested) {
  return tested.param.name;
}

struct ValueCase {
  const char* name;
  std::vector<virTypedParameter> params;
  std::optional<double> expected;  // none: no sample
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure;
// otherwise it would fall back to dumping the struct's bytes.
void PrintTo(const ValueCase& tested, std::ostream* out) { *out << tested.name; }

class CpuValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(CpuValue, FollowsTheCpuParameters) {
  LogCapture log;
  FakeLibvirt hv;
  // The second domain shows that whatever the tested parameters lead to, a skipped sample
  // included, the domains after it are still read.
  hv.domains = {{"vm", GetParam().params, false}, Running("other", 5)};

  std::vector<CpuSample> expected;
  // With no expected value, the list holds just the sample of "other", so a stray 0 for "vm" fails
  // the comparison.
  if (GetParam().expected) expected.push_back({"node1", "vm", *GetParam().expected});
  expected.push_back({"node1", "other", 5});
  EXPECT_THAT(ScrapeSamples(hv, kUri), ::testing::ContainerEq(expected));
  EXPECT_THAT(log.Lines(), ElementsAre(kConnecting));
  hv.ExpectAllReleased();
}

// From 2^53 on, neighbouring doubles are 2 apart, so an odd integer falls halfway between two of
// them and goes to the one with the even significand. 2^53+1 goes down to 2^53 (...992), 2^53+3 up
// to 2^53+4 (...996) and 2^53+7 up to 2^53+8 (...1000).
constexpr std::uint64_t k2p53 = std::uint64_t{1} << 53;

// A sample needs at least one of cpu.system, cpu.time and cpu.user, but its value comes from
// cpu.system alone: cpu.time=9 without it gives 0, while a list with none of the three gives no
// sample. The largest 64-bit value, 2^64-1, has no exact double and rounds up to 2^64.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuValue,
    ::testing::Values(
        ValueCase{"SystemOnly", {ULLongParam("cpu.system", 42)}, 42.0},
        ValueCase{"TimeAndUserWithoutSystemIsZero", {ULLongParam("cpu.time", 9), ULLongParam("cpu.user", 9)}, 0.0},
        ValueCase{"TimeAloneIsZero", {ULLongParam("cpu.time", 9)}, 0.0},
        ValueCase{"UserAloneIsZero", {ULLongParam("cpu.user", 9)}, 0.0},
        ValueCase{"NoCpuParametersNoSample", {ULLongParam("state.state", 5)}, std::nullopt},
        ValueCase{"NoParametersAtAllNoSample", {}, std::nullopt},
        ValueCase{"Above2p53RoundsToNearest", {ULLongParam("cpu.system", k2p53 + 1)}, 9007199254740992.0},
        ValueCase{"Above2p53TieGoesToEven", {ULLongParam("cpu.system", k2p53 + 3)}, 9007199254740996.0},
        ValueCase{"Above2p53RoundsUp", {ULLongParam("cpu.system", k2p53 + 7)}, 9007199254741000.0},
        ValueCase{"LargestValue",
                  {ULLongParam("cpu.system", std::numeric_limits<std::uint64_t>::max())},
                  18446744073709551616.0},
        // Parameters other than the three CPU ones are never read, whatever their type.
        ValueCase{"OtherParameterOfAnotherType", {IntParam("vcpu.current", 1), ULLongParam("cpu.system", 3)}, 3.0}),
    CaseName<ValueCase>);

struct FailureCase {
  const char* name;
  std::function<void(FakeLibvirt&)> arrange;
  // A matcher rather than a string, so that a case can pin the whole line or only the parts of it
  // that it can foresee.
  Matcher<std::string> error_line;
  std::vector<CpuSample> samples;
};

void PrintTo(const FailureCase& tested, std::ostream* out) { *out << tested.name; }

class FailurePath : public ::testing::TestWithParam<FailureCase> {};

// Every failure logs one error line, emits what the table says, and still releases everything.
TEST_P(FailurePath, LogsOneErrorAndReleasesEverything) {
  LogCapture log;
  FakeLibvirt hv;
  hv.domains = {Running("web", 100), Running("db", 200)};
  // Has to follow the assignment of the domains, because some cases edit that list: one indexes
  // its second entry, another puts a domain in front.
  GetParam().arrange(hv);

  EXPECT_THAT(ScrapeSamples(hv, kUri), ::testing::ContainerEq(GetParam().samples));
  EXPECT_THAT(log.Lines(), ElementsAre(kConnecting, GetParam().error_line));
  hv.ExpectAllReleased();
}

// Leaves the layout of the error text to FakeLibvirt::ErrorText, so the cases spell out only the
// prefix of the failed step and the message.
std::string ErrorLine(const char* prefix, const char* message) {
  return std::string("ERROR ") + prefix + FakeLibvirt::ErrorText(message);
}

// Failures of the connection, the stats call, a CPU parameter's type or the hostname cost the
// whole scrape: in the type case "web" is valid and comes first, yet it is dropped along with
// "db". A failed name lookup costs only its own domain.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailurePath,
    ::testing::Values(
        FailureCase{"ConnectionRefused",
                    [](FakeLibvirt& hv) { hv.open_fails = true; },
                    ErrorLine("Failed to connect to libvirt: ",
                              "Failed to connect socket to '/nonexistent': No such file or directory"),
                    {}},
        FailureCase{"StatsCallFails",
                    [](FakeLibvirt& hv) { hv.stats_fails = true; },
                    ErrorLine("Failed to get domain stats: ", "internal error: stats unavailable"),
                    {}},
        // The real library's type check: invalid argument (8) from the error domain of libvirt's
        // own utilities.
        FailureCase{
            "CpuParameterOfAnotherTypeFailsTheWholeScrape",
            [](FakeLibvirt& hv) { hv.domains[1].params = {IntParam("cpu.system", 1)}; },
            ::testing::AllOf(::testing::StartsWith("ERROR Failed to get domain stats: virError(Code=8, Domain="),
                             ::testing::HasSubstr("cpu.system"), ::testing::EndsWith("')")),
            {}},
        FailureCase{"HostnameFails",
                    [](FakeLibvirt& hv) { hv.hostname_fails = true; },
                    ErrorLine("Failed to get hostname: ", "cannot get host name"),
                    {}},
        FailureCase{"OneNameLookupFailsTheOthersStay",
                    [](FakeLibvirt& hv) {
                      // The failing domain goes in front, so the expected samples of "web" and
                      // "db" prove that the loop carries on after the failure.
                      hv.domains.push_front(Running("lost", 1));
                      hv.domains.front().name_fails = true;
                    },
                    ErrorLine("Failed to get domain UUID: ", "Domain not found: no domain with matching uuid"),
                    {{"node1", "web", 100}, {"node1", "db", 200}}}),
    CaseName<FailureCase>);

}  // namespace
}  // namespace corvane::testing
