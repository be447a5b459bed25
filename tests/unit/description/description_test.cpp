// What the info families take from a domain description: the values of small descriptions, Nova and custom
// metadata, absent parts, devices without a target, long and malformed text, and the exposition they make.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/registry.hpp"
#include "lib/expo/handler.hpp"
#include "lib/expo/registry.hpp"
#include "metrics/descriptions/description.hpp"
#include "metrics/descriptions/info_collector.hpp"
#include "support/promtool.hpp"

namespace corvane::testing {
namespace {

using metrics::DomainDescription;
using metrics::InfoRequest;
using metrics::LabelValues;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A metadata label is its label name, the XML namespace to look for and a path below the element
// of that namespace. In kRunning, owner/team takes the element's text, payments, and owner/team@id
// takes its id attribute, 42.
const config::MetadataLabel kTeam{"team", "https://example.com/xmlns/ops/1.0", "owner/team"};
const config::MetadataLabel kTeamId{"team_id", "https://example.com/xmlns/ops/1.0", "owner/team@id"};
// With no element step, the path reads an attribute of the namespace's own element: a site element
// with the name ams gives ams.
const config::MetadataLabel kSite{"site", "https://example.com/xmlns/site", "@name"};

// Asks for each family and for three metadata labels. The values in DomainDescription::metadata
// come in the order of this list: team, team_id, site.
InfoRequest Everything() {
  InfoRequest request;
  request.domain = request.block = request.interface = request.openstack = true;
  request.metadata = {kTeam, kTeamId, kSite};
  request.enabled = true;
  return request;
}

// One description with the awkward cases beside the plain ones: escaped characters in the title, a
// cdrom without driver or serial, a floppy and a third interface without a target, an interface
// without a model, and an interface source that names both a network and a bridge. Expected values
// in the tests below depend on these details.
constexpr const char* kRunning = R"(<domain type='kvm' id='7'>
  <name>instance-0000a3f1</name>
  <uuid>0b3c8f5e-1111-2222-3333-444455556666</uuid>
  <title>web &amp; "front"</title>
  <metadata>
    <nova:instance xmlns:nova="http://openstack.org/xmlns/libvirt/nova/1.1">
      <nova:package version="27.1.0"/>
      <nova:name>web-1</nova:name>
      <nova:flavor name="m1.small"><nova:memory>2048</nova:memory></nova:flavor>
      <nova:owner>
        <nova:user uuid="u-1">alice</nova:user>
        <nova:project uuid="p-1">shop</nova:project>
      </nova:owner>
      <nova:root type="image" uuid="img-1"/>
    </nova:instance>
    <ops:service xmlns:ops="https://example.com/xmlns/ops/1.0"><ops:owner><ops:team id="42">payments</ops:team></ops:owner></ops:service>
  </metadata>
  <os><type arch='x86_64' machine='pc-q35-7.2'>hvm</type></os>
  <devices>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2' cache='none'/>
      <source file='/var/lib/nova/instances/disk'/>
      <target dev='vda' bus='virtio'/>
      <serial>S-1</serial>
    </disk>
    <disk type='block' device='cdrom'>
      <source dev='/dev/sr0'/>
      <target dev='hdc' bus='ide'/>
    </disk>
    <disk type='file' device='floppy'><source file='/f.img'/></disk>
    <interface type='bridge'>
      <mac address='fa:16:3e:00:00:01'/>
      <source bridge='br-int'/>
      <target dev='tap1'/>
      <model type='virtio'/>
      <mtu size='1450'/>
    </interface>
    <interface type='network'>
      <mac address='52:54:00:00:00:02'/>
      <source network='default' bridge='virbr0'/>
      <target dev='vnet3'/>
    </interface>
    <interface type='network'><mac address='52:54:00:00:00:03'/><source network='default'/></interface>
  </devices>
</domain>)";

// LabelValues carry no names, so the position of a value is what ties it to its label. Changing
// the order in the parser without changing the label names to match would put values under the
// wrong labels.
TEST(ParseDescription, TakesEachFamilysValues) {
  auto parsed = metrics::ParseDescription(kRunning, Everything());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const DomainDescription& d = *parsed;
  EXPECT_EQ(d.name, "instance-0000a3f1");
  // The order is uuid, domain type, os type, arch, machine, title. The title arrives with its XML
  // escape decoded to a plain ampersand; escaping for the exposition comes later.
  EXPECT_EQ(d.domain, (LabelValues{"0b3c8f5e-1111-2222-3333-444455556666", "kvm", "hvm", "x86_64", "pc-q35-7.2",
                                   "web & \"front\""}));
  // Three disks give two rows, because the floppy has no target device to be named by. The cdrom
  // keeps its row, with empty strings for the driver type, cache and serial it lacks.
  EXPECT_THAT(d.blocks, ElementsAre(LabelValues{"vda", "/var/lib/nova/instances/disk", "disk", "file", "virtio",
                                                "qcow2", "none", "S-1"},
                                    LabelValues{"hdc", "/dev/sr0", "cdrom", "block", "ide", "", "", ""}));
  // The second interface has both network='default' and bridge='virbr0', and the network is what
  // counts as its source. Its missing model and mtu are empty, and the third interface, without a
  // target, gives no row.
  EXPECT_THAT(d.interfaces, ElementsAre(LabelValues{"tap1", "fa:16:3e:00:00:01", "virtio", "bridge", "br-int", "1450"},
                                        LabelValues{"vnet3", "52:54:00:00:00:02", "", "network", "default", ""}));
  // The domain's uuid comes first, then instance name, flavor, project uuid and name, user uuid
  // and name, and the root's type and uuid.
  EXPECT_EQ(d.openstack, (LabelValues{"0b3c8f5e-1111-2222-3333-444455556666", "web-1", "m1.small", "p-1", "shop", "u-1",
                                      "alice", "image", "img-1"}));
  // No element has the site namespace, yet its place is kept as an empty string because the other
  // two labels were found.
  EXPECT_EQ(d.metadata, (LabelValues{"payments", "42", ""}));
}

// Nova's older namespace, a default-namespace custom element, absent parts and requests that leave families out.
TEST(ParseDescription, MetadataAndAbsentParts) {
  // The cases tell two kinds of absence apart. nullopt means that no configured element was found
  // or the family was not asked for, so there is no row at all; a row of empty strings means that
  // the element was there but had nothing to say.
  const struct {
    const char* xml;
    InfoRequest request;
    std::optional<LabelValues> openstack;
    std::optional<LabelValues> metadata;
  } cases[] = {
      {R"(<domain type='qemu'><name>a</name><uuid>u</uuid><metadata>
           <instance xmlns="http://openstack.org/xmlns/libvirt/nova/1.0"><name>old</name><owner><project uuid="p"/></owner></instance>
           <site xmlns="https://example.com/xmlns/site" name="ams"/></metadata></domain>)",
       Everything(), LabelValues{"u", "old", "", "p", "", "", "", "", ""}, LabelValues{"", "", "ams"}},
      // An element of the right name in another namespace is not the one configured.
      {R"(<domain><name>b</name><metadata><x:service xmlns:x="https://other.example/ns"><x:owner><x:team>no</x:team>
           </x:owner></x:service></metadata></domain>)",
       Everything(), std::nullopt, std::nullopt},
      {R"(<domain><name>c</name></domain>)", Everything(), std::nullopt, std::nullopt},
      // The configured element is there, without the attribute of another label: that one is empty.
      {R"(<domain><name>d</name><metadata><o:s xmlns:o="https://example.com/xmlns/ops/1.0"><o:owner><o:team/>
           </o:owner></o:s></metadata></domain>)",
       Everything(), std::nullopt, LabelValues{"", "", ""}},
      {kRunning, InfoRequest{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = metrics::ParseDescription(c.xml, c.request);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->openstack, c.openstack) << c.xml;
    EXPECT_EQ(parsed->metadata, c.metadata) << c.xml;
  }
  // The domain family differs from the optional openstack and metadata ones: once requested it has
  // a row even when the description gives nothing but a name, here six empty strings.
  auto bare = metrics::ParseDescription("<domain><name>c</name></domain>", Everything());
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->domain, (LabelValues{"", "", "", "", "", ""}));
  EXPECT_TRUE(bare->blocks.empty());
  // A default InfoRequest asks for nothing, so even a full description leaves the domain row unset
  // and both lists empty.
  auto none = metrics::ParseDescription(kRunning, InfoRequest{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->domain, std::nullopt);
  EXPECT_TRUE(none->blocks.empty() && none->interfaces.empty());
}

TEST(ParseDescription, RefusesWhatIsNotADescription) {
  // The network element is well-formed XML and is refused for its root element; the others are
  // empty, cut short, not XML or wrongly nested.
  for (const char* xml : {"", "<domain>", "<network/>", "not xml", "<domain><name>a</domain>"}) {
    EXPECT_FALSE(metrics::ParseDescription(xml, Everything()).ok()) << xml;
  }
  // A document type declaration defines nothing: its entities stay unexpanded, nothing outside is read.
  auto parsed = metrics::ParseDescription(
      R"(<!DOCTYPE domain [<!ENTITY x SYSTEM "file:///etc/passwd">]><domain><name>&x;</name></domain>)", Everything());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->name, "&x;");
}

// A label value is at most 1024 bytes, counted after UTF-8 encoding. Each byte that is not part of
// a valid sequence becomes one replacement character, so the three bytes of the encoded surrogate
// give three of them. Quotes, backslashes and newlines pass through unchanged.
TEST(ToLabelValue, KeepsValidUtf8AndCutsAtACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The last two cases sit on either side of the bound. After 1022 letters the three-byte euro
  // would end at 1025, so it is dropped whole and 1022 bytes remain. After 1021 letters it ends at
  // exactly 1024 and stays, and just the b is cut.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain \"quoted\" back\\slash\nnew line", "plain \"quoted\" back\\slash\nnew line"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"bad \xFF byte \xC3", "bad \xEF\xBF\xBD byte \xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {std::string(2000, 'a'), std::string(1024, 'a')},
      {std::string(1022, 'a') + euro, std::string(1022, 'a')},
      {std::string(1021, 'a') + euro + "b", std::string(1021, 'a') + euro},
  };
  for (const auto& c : cases) {
    // The failure message shows the first 40 bytes, since some inputs run to 2000.
    EXPECT_EQ(metrics::ToLabelValue(c.text), c.want) << c.text.substr(0, 40);
  }
}

// Renders the given descriptions the way a scrape would: an InfoCollector in an exporter registry,
// that registry as a collector of an expo registry, and the body that ServeMetrics makes of it.
std::string InfoExposition(const metrics::KnownDescriptions& known, const InfoRequest& request) {
  exporter::Registry sources;
  sources.Register(std::make_shared<metrics::InfoCollector>([known] { return known; }, request));
  expo::Registry promReg;
  // The shared_ptr is built from an empty owner, so it points at sources without owning it and
  // will not delete a local variable. That needs sources to outlive promReg, which the order of
  // declaration ensures. Register returns something that tests true on failure.
  EXPECT_FALSE(promReg.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));
  return expo::ServeMetrics(promReg, "", {}, expo::ScrapeContext("")).body;
}

// Values written by whoever defines domains, with every kind of odd byte, still make a valid exposition.
TEST(InfoCollector, OddValuesMakeAValidExposition) {
  // Holds a quote, a backslash, a newline, a character reference that XML decodes to an accented
  // e, the same letter as raw UTF-8, two bytes that no UTF-8 text can contain, and enough letters
  // to pass the 1024-byte bound.
  const std::string odd = "q\"uo\\te\nline &#233;t\xC3\xA9 \xFF\xFE " + std::string(1500, 'x');
  const std::string xml = "<domain type='kvm'><name>odd\xFF</name><uuid>u</uuid><title>" + odd +
                          "</title><metadata><ops:s xmlns:ops='https://example.com/xmlns/ops/1.0'><ops:owner>"
                          "<ops:team>" +
                          odd +
                          "</ops:team></ops:owner></ops:s></metadata><devices>"
                          "<disk type='file' device='disk'><source file='/a \"b\".img'/><target dev='vda'/></disk>"
                          "</devices></domain>";
  // The name and title contain raw FF and FE bytes, and the parse must still succeed: one badly
  // written title must not cost the domain its series.
  auto parsed = metrics::ParseDescription(xml, Everything());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  metrics::KnownDescriptions known{"host-1", {std::make_shared<const DomainDescription>(*parsed)}};
  const std::string text = InfoExposition(known, Everything());
  EXPECT_EQ(PromtoolFault(text), "") << text;
  // Both spellings of the accented e come out as the same two bytes, the two bad bytes as two
  // replacement characters, and the quote, backslash and newline escaped for the text format.
  EXPECT_THAT(text, HasSubstr("title=\"q\\\"uo\\\\te\\nline \xC3\xA9t\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD xxx"));
  EXPECT_THAT(text, HasSubstr("libvirt_domain_block_info{bus=\"\",cache=\"\",device=\"disk\",disk_type=\"file\","
                              "driver_type=\"\",host=\"host-1\",serial=\"\",source_file=\"/a \\\"b\\\".img\","
                              "target_device=\"vda\",vm=\"odd\xEF\xBF\xBD\"} 1\n"));
  // The site label is sent with an empty value because the team label matched, so the series keeps
  // the same label names whichever values are found.
  EXPECT_THAT(text, HasSubstr("libvirt_domain_metadata_info{host=\"host-1\",site=\"\",team=\"q\\\"uo"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("libvirt_domain_openstack_info{")));
}

// The collector builds each description's label values once and keeps them while the description is known:
// what a scrape sends must still follow a description that is read again, a host name that changes and a
// domain that goes, and a description that went must not be held.
TEST(InfoCollector, EachScrapeFollowsWhatIsKnownNow) {
  InfoRequest request;
  request.domain = true;
  auto known = std::make_shared<metrics::KnownDescriptions>();
  exporter::Registry sources;
  // The source reads through the shared pointer at each call, so the test can change what is known
  // between scrapes of one collector. InfoExposition, in contrast, captures a fixed copy.
  sources.Register(std::make_shared<metrics::InfoCollector>([known] { return *known; }, request));
  expo::Registry promReg;
  ASSERT_FALSE(promReg.Register(std::shared_ptr<const expo::Collector>(std::shared_ptr<const void>(), &sources)));
  const auto scrape = [&promReg] { return expo::ServeMetrics(promReg, "", {}, expo::ScrapeContext("")).body; };
  // Builds the description directly, without XML, so its values must follow the order that
  // ParseDescription uses: uuid, type, os type, arch, machine, title.
  const auto described = [](std::string title) {
    DomainDescription d;
    d.name = "web";
    d.domain = LabelValues{"u-1", "kvm", "hvm", "x86_64", "pc", std::move(title)};
    return std::make_shared<const DomainDescription>(std::move(d));
  };
  // The doubled braces are fmt's escape for the literal braces around the labels.
  const auto line = [](std::string_view host, std::string_view title) {
    return fmt::format(
        "libvirt_domain_info{{arch=\"x86_64\",domain_type=\"kvm\",host=\"{}\",machine=\"pc\","
        "os_type=\"hvm\",title=\"{}\",uuid=\"u-1\",vm=\"web\"}} 1\n",
        host, title);
  };

  *known = {"host-1", {described("first")}};
  EXPECT_THAT(scrape(), HasSubstr(line("host-1", "first")));
  // The same scrape again: the first one had to build the label values, this one can use those
  // kept, and the text must not differ.
  EXPECT_THAT(scrape(), HasSubstr(line("host-1", "first")));
  // A weak pointer watches the description without keeping it alive, so the test itself cannot
  // hide a reference that the collector still holds.
  std::weak_ptr<const DomainDescription> first = known->domains.front();
  *known = {"host-1", {described("second")}};
  EXPECT_THAT(scrape(), HasSubstr(line("host-1", "second")));
  // The list already dropped the first description when it was replaced, so a reference left after
  // the scrape could come from the collector alone.
  EXPECT_TRUE(first.expired());
  // Only the host changes here; the description is the same object. Kept values that were looked
  // up by description alone would still say host-1.
  known->host = "host-2";
  EXPECT_THAT(scrape(), HasSubstr(line("host-2", "second")));
  std::weak_ptr<const DomainDescription> second = known->domains.front();
  known->domains.clear();
  EXPECT_THAT(scrape(), ::testing::Not(HasSubstr("libvirt_domain_info{")));
  EXPECT_TRUE(second.expired());
}

// The Info setting has three states: unset, which leaves the families off and adds nothing to the
// start-up line; an empty list, which is reported as none; and a list of family names.
TEST(InfoRequest, FollowsTheSettingAndJoinsTheStartUpLine) {
  config::LibvirtSettings settings;
  EXPECT_EQ(metrics::DescribeInfoRequest(metrics::NewInfoRequest(settings)), "");
  EXPECT_FALSE(metrics::NewInfoRequest(settings).enabled);
  settings.Info = std::vector<std::string>{};
  EXPECT_EQ(metrics::DescribeInfoRequest(metrics::NewInfoRequest(settings)), "; info none; metadata labels none");
  EXPECT_FALSE(metrics::NewInfoRequest(settings).ReadsAnything()) << "[] reads nothing";
  settings.MetadataLabels = {kTeam};
  // Info is still the empty list here, so a metadata label alone is enough to need the
  // descriptions read.
  EXPECT_TRUE(metrics::NewInfoRequest(settings).ReadsAnything());
  settings.Info = std::vector<std::string>{"openstack", "block"};
  settings.MetadataLabels = {kTeam, kSite};
  const InfoRequest request = metrics::NewInfoRequest(settings);
  EXPECT_TRUE(request.enabled && request.block && request.openstack && !request.domain && !request.interface);
  EXPECT_TRUE(request.ReadsAnything());
  // The families are printed in a fixed order, not that of the setting: openstack, block comes out
  // as block, openstack.
  EXPECT_EQ(metrics::DescribeInfoRequest(request), "; info block, openstack; metadata labels team, site");
}

}  // namespace
}  // namespace corvane::testing
