// The info families against a real libvirtd (scripts/sandbox-hypervisor up): the values against what virsh
// says, and changes made with virsh reaching the description cache through libvirt's domain events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/registry.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "metrics/descriptions/info_collector.hpp"
#include "support/poll.hpp"
#include "support/promtool.hpp"
#include "support/temp_dir.hpp"
#include "unit/metrics/description_watch.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using metrics::DomainDescription;
using metrics::LabelValues;
using ::testing::Contains;
using ::testing::HasSubstr;

// The same URI goes into the request, the defined domain's XML and the `virsh metadata` call; the
// paths below find nothing if one of them differs.
constexpr const char* kOpsNs = "https://example.com/xmlns/ops/1.0";

// Values come out in the order of the metadata entries: the text of `team` at index 0, its `id`
// attribute at index 1. The watcher and the collector in Exposition both get this request.
metrics::InfoRequest Everything() {
  metrics::InfoRequest request;
  request.domain = request.block = request.interface = request.openstack = true;
  request.metadata = {{"team", kOpsNs, "owner/team"}, {"team_id", kOpsNs, "owner/team@id"}};
  request.enabled = true;
  return request;
}

// Runs of blanks count as one separator, so virsh's column padding disappears and a blank line
// gives no words, which the callers' size checks then drop.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The description the watcher knows of `vm` once `ready` holds for it, waiting up to `limit`; null otherwise.
std::shared_ptr<const DomainDescription> Await(const DescriptionWatch& watcher, const std::string& vm,
                                               const std::function<bool(const DomainDescription*)>& ready,
                                               std::chrono::milliseconds limit = 2s) {
  // Declared outside the poll so that the last description looked up outlives it; the shared
  // pointer keeps it alive whatever the cache does next.
  std::shared_ptr<const DomainDescription> found;
  const bool held = Eventually(
      [&] {
        // Each poll starts from null: a domain that left since the previous poll would otherwise
        // still be seen, and a wait for its absence could not succeed.
        found = nullptr;
        for (const auto& domain : watcher.Known().domains) {
          if (domain->name == vm) found = domain;
        }
        return ready(found.get());
      },
      limit, 20ms);
  if (!held) return nullptr;
  // A wait for absence succeeds with nothing found. An empty description stands in then, so that
  // null still means only that the time ran out.
  return found ? found : std::make_shared<const DomainDescription>();
}

bool Known(const DomainDescription* d) { return d != nullptr; }

std::string Exposition(const DescriptionWatch& watcher) {
  exporter::Registry sources;
  // The collector holds the watcher by reference, which is enough because both registries end with
  // this function.
  sources.Register(std::make_shared<metrics::InfoCollector>([&watcher] { return watcher.Known(); }, Everything()));
  expo::Registry promReg;
  // The shared pointer has an empty owner and merely points at `sources` on the stack, so nothing
  // deletes it. `sources` must stay declared before `promReg`, to be destroyed after it.
  EXPECT_FALSE(promReg.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));
  return expo::ServeMetrics(promReg, "", {}, expo::ScrapeContext("")).body;
}

class InfoHypervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics::SilenceLibvirtErrorPrinting();
    // A skip here also keeps the test body from running, so no test meets a null `watcher_`.
    if (!DaemonAnswers()) GTEST_SKIP() << "no libvirtd answers; start the sandbox: scripts/sandbox-hypervisor up 3";
    watcher_ =
        std::make_unique<DescriptionWatch>(kSystemUri, Everything(), std::make_shared<metrics::NativeLibvirtApi>());
  }

  // The process id keeps two runs against the same daemon from using one domain name.
  std::string name_ = "corvane-test-info-" + std::to_string(getpid());
  std::unique_ptr<DescriptionWatch> watcher_;
};

TEST_F(InfoHypervisor, ValuesMatchWhatVirshSays) {
  const auto running = RunningDomains();
  ASSERT_FALSE(running.empty()) << "needs running domains; run scripts/sandbox-hypervisor up 3";
  for (const std::string& vm : running) {
    SCOPED_TRACE(vm);
    // The default limit is for a single change; here the watcher has just started and may still be
    // reading its first descriptions.
    auto d = Await(*watcher_, vm, Known, 5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(watcher_->Known().host, VirshHostname());
    ASSERT_TRUE(d->domain);
    EXPECT_EQ(d->domain->at(0), Trim(Virsh("domuuid " + vm)));
    EXPECT_EQ(d->domain->at(2), "hvm");
    // virsh domblklist --details: type, device, target, source.
    std::istringstream disks(Virsh("domblklist --details " + vm));
    std::vector<LabelValues> want_disks;
    for (std::string line; std::getline(disks, line);) {
      const auto w = Words(line);
      // Reordered from virsh's columns to the label order: `file disk vda /a.img` becomes vda,
      // /a.img, disk, file.
      if (w.size() == 4) want_disks.push_back({w[2], w[3], w[1], w[0]});
    }
    std::vector<LabelValues> got_disks;
    for (const auto& b : d->blocks) got_disks.push_back({b[0], b[1], b[2], b[3]});
    // Comparing the vectors checks the order of the disks as well as their values.
    EXPECT_EQ(got_disks, want_disks);
    // virsh domiflist: target, type, source, model, MAC.
    std::istringstream interfaces(Virsh("domiflist " + vm));
    std::vector<LabelValues> want_interfaces;
    for (std::string line; std::getline(interfaces, line);) {
      const auto w = Words(line);
      // The row `vnet0 bridge br0 virtio <MAC>` becomes vnet0, the MAC, virtio, bridge. The
      // source, `w[2]`, is left out, and only the first four labels are compared below.
      if (w.size() == 5) want_interfaces.push_back({w[0], w[4], w[3], w[1]});
    }
    std::vector<LabelValues> got_interfaces;
    for (const auto& i : d->interfaces) got_interfaces.push_back({i[0], i[1], i[2], i[3]});
    EXPECT_EQ(got_interfaces, want_interfaces);
  }
}

// A shut-off domain with Nova and custom metadata: its samples, a metadata change, odd text, and its undefining.
TEST_F(InfoHypervisor, DefinedDomainsMetadataFollowsVirsh) {
  TempDir dir;
  const std::string metadata =
      "<metadata><nova:instance xmlns:nova='http://openstack.org/xmlns/libvirt/nova/1.1'><nova:name>web-1</nova:name>"
      "<nova:flavor name='m1.small'/><nova:owner><nova:user uuid='u-1'>alice</nova:user>"
      "<nova:project uuid='p-1'>shop</nova:project></nova:owner><nova:root type='image' uuid='img-1'/>"
      "</nova:instance><ops:service xmlns:ops='" +
      std::string(kOpsNs) + "'><ops:owner><ops:team id='7'>red</ops:team></ops:owner></ops:service></metadata>";
  // The metadata is pasted into a sed replacement inside a double-quoted shell string, delimited
  // by `|` because the XML is full of slashes. It must therefore hold no `|`, `&` or double quote,
  // hence the single-quoted attributes.
  const std::string xml =
      dir.Write("domain.xml", Output(std::string(CORVANE_SOURCE_DIR "/scripts/sandbox-hypervisor xml ") + name_ +
                                     " | sed \"s|<memory|" + metadata + "<memory|\""))
          .string();
  ASSERT_EQ(Virsh("define " + xml), "");
  // A defined domain outlasts the process, so the destructor removes it even when an ASSERT
  // returns early. After the test's own undefine this second one fails, and its output is
  // discarded.
  struct Undefine {
    std::string name;
    ~Undefine() { RunCommand(std::string("virsh -q -c ") + kSystemUri + " undefine " + name + " >/dev/null 2>&1"); }
  } undefine{name_};
  const std::string uuid = Trim(Virsh("domuuid " + name_));

  auto d = Await(*watcher_, name_, [](const DomainDescription* k) { return k && k->openstack; });
  ASSERT_TRUE(d) << "the defined domain within 2 s";
  // In order: domain UUID, instance name, flavor, project UUID and name, user UUID and name, root
  // type and root UUID.
  EXPECT_EQ(d->openstack, (LabelValues{uuid, "web-1", "m1.small", "p-1", "shop", "u-1", "alice", "image", "img-1"}));
  EXPECT_EQ(d->metadata, (LabelValues{"red", "7"}));
  EXPECT_TRUE(d->interfaces.empty()) << "a shut-off domain's interface has no target";

  // The text goes through a file and a quoted `$(cat ...)` because the shell does not interpret
  // quotes and backslashes in a substitution's result; written straight into the command they
  // would be.
  const std::string set = dir.Write("set.xml",
                                    "<service><owner><team id='8'>q\"uo\\te &amp; caf\xC3\xA9 \xE2\x82\xAC"
                                    "</team></owner></service>")
                              .string();
  Virsh("metadata " + name_ + " --config --uri " + kOpsNs + " --key ops --set \"$(cat " + set + ")\"");
  // Metadata is already present with id 7, so the wait must be for the new id; waiting for mere
  // presence could return the old description.
  d = Await(*watcher_, name_, [](const DomainDescription* k) { return k && k->metadata && k->metadata->at(1) == "8"; });
  ASSERT_TRUE(d) << "the metadata change within 2 s";
  // The `&amp;` of the XML arrives as a plain `&`, decoded once.
  EXPECT_EQ(d->metadata->at(0), "q\"uo\\te & caf\xC3\xA9 \xE2\x82\xAC");
  const std::string title = dir.Write("title.txt", "line \"one\" back\\slash").string();
  Virsh("desc " + name_ + " --config --title --new-desc \"$(cat " + title + ")\"");
  // Index 5 is the title, empty until the `desc` command sets it.
  d = Await(*watcher_, name_, [](const DomainDescription* k) { return k && k->domain && !k->domain->at(5).empty(); });
  ASSERT_TRUE(d) << "the title within 2 s";
  EXPECT_EQ(d->domain->at(5), "line \"one\" back\\slash");
  const std::string text = Exposition(*watcher_);
  // The text format escapes the quote and the backslash in a label value, while `&` and the UTF-8
  // bytes pass unchanged.
  EXPECT_THAT(text, HasSubstr("team=\"q\\\"uo\\\\te & caf\xC3\xA9 \xE2\x82\xAC\""));
  EXPECT_THAT(text, HasSubstr("title=\"line \\\"one\\\" back\\\\slash\""));
  EXPECT_EQ(PromtoolFault(text), "") << text;

  Virsh("undefine " + name_);
  EXPECT_TRUE(Await(*watcher_, name_, [](const DomainDescription* k) { return k == nullptr; }))
      << "the undefined domain leaves within 2 s";
}

// The sandbox's guests never answer an unplug request, so only the hot-plug itself is seen here; the
// transient domain's end takes it out of the cache.
TEST_F(InfoHypervisor, HotPluggedInterfaceAndDestroyedDomainShow) {
  // `create` starts the domain without storing a definition, so destroying it later leaves nothing
  // for the daemon to list.
  Output(std::string(CORVANE_SOURCE_DIR "/scripts/sandbox-hypervisor xml ") + name_ +
         " | sed 's|<clock|<features><acpi/></features><clock|' | virsh -q -c " + kSystemUri +
         " create /dev/stdin >/dev/null");
  // Ends the domain on an early return too; once the test has destroyed it, this fails silently.
  struct Destroy {
    std::string name;
    ~Destroy() { RunCommand(std::string("virsh -q -c ") + kSystemUri + " destroy " + name + " >/dev/null 2>&1"); }
  } destroy{name_};
  // Waiting for exactly one interface first gives the baseline: the count of 2 below can then only
  // come from the attached one.
  ASSERT_TRUE(Await(*watcher_, name_, [](const DomainDescription* k) { return k && k->interfaces.size() == 1; }));
  TempDir dir;
  // Linux allows 15 characters in an interface name, so the prefix is short: `cvi` and a
  // seven-digit process id make 10.
  const std::string target = "cvi" + std::to_string(getpid());
  const std::string nic =
      dir.Write("nic.xml", "<interface type='ethernet'><mac address='52:54:00:c0:ff:ee'/><target dev='" + target +
                               "'/><model type='virtio'/></interface>")
          .string();
  ASSERT_EQ(Virsh("attach-device " + name_ + " " + nic + " --live"), "");
  auto d = Await(*watcher_, name_, [](const DomainDescription* k) { return k && k->interfaces.size() == 2; });
  ASSERT_TRUE(d) << "the attached interface within 2 s";
  EXPECT_THAT(d->interfaces, Contains(LabelValues{target, "52:54:00:c0:ff:ee", "virtio", "ethernet", "", ""}));

  Virsh("destroy " + name_);
  EXPECT_TRUE(Await(*watcher_, name_, [](const DomainDescription* k) { return k == nullptr; }))
      << "the destroyed transient domain leaves within 2 s";
}

}  // namespace
}  // namespace corvane::testing
