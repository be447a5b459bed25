// What a guest agent's answers become: the typed parameters of each info type, absent and mistyped
// fields, a guest without file systems, texts that are too long or not UTF-8, and the bound on entries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/guest/guest_figures.hpp"
#include "unit/metrics/fake_libvirt.hpp"

namespace corvane::testing {
namespace {

using metrics::GuestFilesystem;
using metrics::GuestInfo;
using metrics::GuestRequest;
using metrics::LabelValues;
using ::testing::ElementsAre;

GuestRequest Asking(bool filesystem, bool os, bool hostname, bool users, bool timezone) {
  GuestRequest request;
  request.filesystem = filesystem;
  request.os = os;
  request.hostname = hostname;
  request.users = users;
  request.timezone = timezone;
  return request;
}

const GuestRequest kEverything = Asking(true, true, true, true, true);

// What libvirt 9.0 gives for the sandbox's guest, every type asked.
std::vector<virTypedParameter> SandboxGuest() {
  return {UIntParam("user.count", 1),
          StringParam("user.0.name", "root"),
          ULLongParam("user.0.login-time", 1766044800000ULL),
          StringParam("os.id", "debian"),
          StringParam("os.name", "Debian GNU/Linux"),
          StringParam("os.pretty-name", "Debian GNU/Linux 12 (bookworm)"),
          StringParam("os.version", "12 (bookworm)"),
          StringParam("os.version-id", "12"),
          StringParam("os.machine", "x86_64"),
          StringParam("os.kernel-release", "6.1.0-58-amd64"),
          StringParam("os.kernel-version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.194-1"),
          StringParam("timezone.name", "UTC"),
          IntParam("timezone.offset", 0),
          StringParam("hostname", "corvane-sbx-guest"),
          UIntParam("fs.count", 2),
          StringParam("fs.0.name", "vda"),
          StringParam("fs.0.mountpoint", "/data"),
          StringParam("fs.0.fstype", "ext4"),
          ULLongParam("fs.0.total-bytes", 61008896),
          ULLongParam("fs.0.used-bytes", 14336),
          UIntParam("fs.0.disk.count", 1),
          StringParam("fs.0.disk.0.alias", "vdb"),
          StringParam("fs.1.name", "sda1"),
          StringParam("fs.1.mountpoint", "/"),
          StringParam("fs.1.fstype", "xfs"),
          ULLongParam("fs.1.total-bytes", 10737418240ULL),
          ULLongParam("fs.1.used-bytes", 2147483648ULL)};
}

GuestInfo Read(const std::vector<virTypedParameter>& params, const GuestRequest& request,
               metrics::Truncated* truncated = nullptr) {
  metrics::Truncated ignored;
  return metrics::ReadGuestInfo(params, request, truncated != nullptr ? *truncated : ignored);
}

// Each info type fills its own part and nothing else: the label values of the parts not asked stay empty.
TEST(ReadGuestInfo, EachTypeFillsItsPart) {
  const auto params = SandboxGuest();
  const struct {
    const char* name;
    GuestRequest request;
    GuestInfo want;
  } cases[] = {
      {"filesystem",
       Asking(true, false, false, false, false),
       {{GuestFilesystem{{"/data", "ext4"}, 61008896, 14336},
         GuestFilesystem{{"/", "xfs"}, 10737418240ULL, 2147483648ULL}},
        std::nullopt,
        std::nullopt}},
      {"os",
       Asking(false, true, false, false, false),
       {{},
        LabelValues{"", "debian", "Debian GNU/Linux", "12 (bookworm)", "6.1.0-58-amd64", "x86_64", ""},
        std::nullopt}},
      {"hostname",
       Asking(false, false, true, false, false),
       {{}, LabelValues{"corvane-sbx-guest", "", "", "", "", "", ""}, std::nullopt}},
      {"users", Asking(false, false, false, true, false), {{}, std::nullopt, 1}},
      {"timezone",
       Asking(false, false, false, false, true),
       {{}, LabelValues{"", "", "", "", "", "", "UTC"}, std::nullopt}},
      {"nothing", Asking(false, false, false, false, false), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(params, c.request), c.want) << c.name;
}

// A guest that gives nothing, or gives values of another type than libvirt does, leaves the labels empty
// and the figures absent; file systems the guest could not measure, or that a count names but the
// parameters do not hold, give nothing.
TEST(ReadGuestInfo, AbsentOrMistypedFieldsLeaveValuesEmpty) {
  const LabelValues empty{"", "", "", "", "", "", ""};
  const struct {
    const char* name;
    std::vector<virTypedParameter> params;
    GuestInfo want;
  } cases[] = {
      {"no parameters", {}, {{}, empty, std::nullopt}},
      {"no file systems", {UIntParam("fs.count", 0), UIntParam("user.count", 0)}, {{}, empty, 0}},
      {"texts of other types",
       {ULLongParam("hostname", 7), IntParam("os.id", 1), StringParam("user.count", "3"),
        StringParam("timezone.name", nullptr)},
       {{}, empty, std::nullopt}},
      {"a negative count", {IntParam("user.count", -1)}, {{}, empty, std::nullopt}},
      {"a count past the parameters",
       {UIntParam("fs.count", 4000000000U), StringParam("fs.0.mountpoint", "/"), ULLongParam("fs.0.used-bytes", 5)},
       {{GuestFilesystem{{"/", ""}, std::nullopt, 5}}, empty, std::nullopt}},
      {"a file system without figures",
       {UIntParam("fs.count", 2), StringParam("fs.0.mountpoint", "/proc"), StringParam("fs.0.fstype", "proc"),
        StringParam("fs.1.mountpoint", "/"), LLongParam("fs.1.total-bytes", 100), LLongParam("fs.1.used-bytes", -1)},
       {{GuestFilesystem{{"/", ""}, 100, std::nullopt}}, empty, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.params, kEverything), c.want) << c.name;
}

// The same mount point and type twice (a file system mounted over another) is one series: the last
// mounted, which is the one the guest sees.
TEST(ReadGuestInfo, AMountPointOverAnotherCountsOnce) {
  const std::vector<virTypedParameter> params{
      UIntParam("fs.count", 3),          StringParam("fs.0.mountpoint", "/srv"), StringParam("fs.0.fstype", "ext4"),
      ULLongParam("fs.0.used-bytes", 1), StringParam("fs.1.mountpoint", "/srv"), StringParam("fs.1.fstype", "xfs"),
      ULLongParam("fs.1.used-bytes", 2), StringParam("fs.2.mountpoint", "/srv"), StringParam("fs.2.fstype", "ext4"),
      ULLongParam("fs.2.used-bytes", 3)};
  EXPECT_THAT(Read(params, kEverything).filesystems, ElementsAre(GuestFilesystem{{"/srv", "ext4"}, std::nullopt, 3},
                                                                 GuestFilesystem{{"/srv", "xfs"}, std::nullopt, 2}));
}

// A guest decides its texts: each becomes valid UTF-8, cut at 1,024 bytes on a character boundary.
TEST(ReadGuestInfo, TextsAreValidUtf8AndCut) {
  const std::string long_name(1000, 'a');
  const std::string cut_mid_character = long_name + std::string(11, 'b') +
                                        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                        "\xC3\xA9\xC3\xA9\xC3\xA9";
  const std::string mountpoint = "/mnt/\xFF\xFEx";
  const std::vector<virTypedParameter> params{
      StringParam("hostname", cut_mid_character.c_str()), UIntParam("fs.count", 1),
      StringParam("fs.0.mountpoint", mountpoint.c_str()), ULLongParam("fs.0.used-bytes", 1)};
  const GuestInfo info = Read(params, kEverything);
  ASSERT_TRUE(info.info);
  EXPECT_EQ((*info.info)[0], long_name + std::string(11, 'b') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ((*info.info)[0].size(), 1023U);
  ASSERT_EQ(info.filesystems.size(), 1U);
  EXPECT_EQ(info.filesystems[0].labels[0], "/mnt/\xEF\xBF\xBD\xEF\xBF\xBDx");
}

// Past the bound a guest's further file systems are left out, and the caller is told.
TEST(ReadGuestInfo, FileSystemsPastTheBoundAreLeftOut) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i <= metrics::kMaxGuestEntries; ++i) names.push_back("/m" + std::to_string(i));
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fields.push_back("fs." + std::to_string(i) + ".mountpoint");
    fields.push_back("fs." + std::to_string(i) + ".used-bytes");
  }
  std::vector<virTypedParameter> params{UIntParam("fs.count", static_cast<unsigned>(names.size()))};
  for (std::size_t i = 0; i < names.size(); ++i) {
    params.push_back(StringParam(fields[2 * i].c_str(), names[i].c_str()));
    params.push_back(ULLongParam(fields[2 * i + 1].c_str(), i));
  }
  metrics::Truncated truncated;
  EXPECT_EQ(Read(params, kEverything, &truncated).filesystems.size(), metrics::kMaxGuestEntries);
  EXPECT_TRUE(truncated.filesystems);
  metrics::Truncated none;
  params.pop_back();
  params.pop_back();
  params[0] = UIntParam("fs.count", static_cast<unsigned>(metrics::kMaxGuestEntries));
  EXPECT_EQ(Read(params, kEverything, &none).filesystems.size(), metrics::kMaxGuestEntries);
  EXPECT_FALSE(none.filesystems);
}

// Each address of each interface once, with its family; an interface without addresses or MAC address
// gives what it has.
TEST(ReadGuestAddresses, EachAddressOnceWithItsInterface) {
  std::vector<FakeInterface> given{
      {"lo", "00:00:00:00:00:00", {{"127.0.0.1", 8}}, {{"::1", 128}}},
      {"eth0", "52:54:00:b3:ca:b6", {{"192.0.2.10", 24}, {"192.0.2.10", 24}}, {}},
      {"wg0", "", {{"10.9.0.2", 32}}, {}},
      {"eth1", "52:54:00:00:00:01", {}, {}},
  };
  const AgentInterfaces block(given);
  metrics::Truncated truncated;
  EXPECT_THAT(metrics::ReadGuestAddresses(block.pointers, truncated),
              ElementsAre(LabelValues{"lo", "00:00:00:00:00:00", "127.0.0.1", "8", "ipv4"},
                          LabelValues{"lo", "00:00:00:00:00:00", "::1", "128", "ipv6"},
                          LabelValues{"eth0", "52:54:00:b3:ca:b6", "192.0.2.10", "24", "ipv4"},
                          LabelValues{"wg0", "", "10.9.0.2", "32", "ipv4"}));
  EXPECT_FALSE(truncated.addresses);
  EXPECT_TRUE(metrics::ReadGuestAddresses({}, truncated).empty());
}

}  // namespace
}  // namespace corvane::testing
