// The collect[] and exclude[] parameters of a scrape: how a query is read, and how its names are checked.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expo/parts.hpp"

namespace corvane::expo {
namespace {

using Mode = PartSelection::Mode;

struct QueryCase {
  std::string query;
  Mode mode;
  std::vector<std::string> names;
};

TEST(ParsePartSelection, ReadsBothSpellingsAndIgnoresOtherParameters) {
  // Keys are decoded before they are matched, so %5B%5D in either letter case equals [], but the
  // match is exact: collect and collect[]x do not count. The malformed %zz belongs to another
  // parameter and is ignored. A bare collect[] gives one empty name, which is a kOnly selection
  // and not the same as no selection.
  const std::vector<QueryCase> cases = {
      {"", Mode::kAll, {}},
      {"name[]=cpu&foo=bar&collect=cpu&collect[]x=cpu", Mode::kAll, {}},
      {"collect[]=cpu", Mode::kOnly, {"cpu"}},
      // What a Prometheus server sends for `params: {collect[]: [cpu, state]}`.
      {"collect%5B%5D=cpu&collect%5B%5D=state", Mode::kOnly, {"cpu", "state"}},
      {"collect%5b%5d=cpu&collect[]=block", Mode::kOnly, {"cpu", "block"}},
      {"exclude[]=block&x=%zz&exclude%5B%5D=self", Mode::kAllBut, {"block", "self"}},
      {"&&collect[]=storage%5Fpools&", Mode::kOnly, {"storage_pools"}},
      // Values are read as a form's: '+' is a space, so the name is not known.
      {"collect[]=a+b", Mode::kOnly, {"a b"}},
      {"collect[]", Mode::kOnly, {""}},
      {"collect[]=", Mode::kOnly, {""}},
  };
  for (const QueryCase& c : cases) {
    const auto parts = ParsePartSelection(c.query);
    ASSERT_TRUE(parts) << c.query << ": " << parts.error().message();
    EXPECT_EQ(parts->mode(), c.mode) << c.query;
    EXPECT_EQ(parts->names(), c.names) << c.query;
  }
}

TEST(ParsePartSelection, RefusesBothParametersAndMalformedEscapes) {
  // The order of the two parameters does not matter. An escape needs two hex digits: %u has a
  // single character that is not one, and %0 ends too early. The message quotes the value as sent,
  // undecoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"collect[]=cpu&exclude[]=state", "collect[] and exclude[] cannot be used together"},
      {"exclude%5B%5D=state&collect[]=cpu", "collect[] and exclude[] cannot be used together"},
      {"collect[]=cp%u", R"(collect[]: malformed percent escape in "cp%u")"},
      {"exclude[]=%0", R"(exclude[]: malformed percent escape in "%0")"},
  };
  for (const auto& [query, message] : cases) {
    const auto parts = ParsePartSelection(query);
    // This result tests true on success, the reverse of the MaybeError used further down, which
    // tests true when there is an error.
    ASSERT_FALSE(parts) << query;
    EXPECT_EQ(parts.error().message(), message);
  }
}

TEST(PartSelection, WantsFollowsTheMode) {
  // The default selection is kAll and needs no names; the same two names are then wanted by kOnly
  // and left out by kAllBut.
  const PartSelection all;
  const PartSelection only(Mode::kOnly, {"cpu", "info"});
  const PartSelection all_but(Mode::kAllBut, {"cpu", "info"});
  for (std::string_view part : {"cpu", "info"}) {
    EXPECT_TRUE(all.Wants(part));
    EXPECT_TRUE(only.Wants(part));
    EXPECT_FALSE(all_but.Wants(part));
  }
  EXPECT_TRUE(all.Wants("block"));
  EXPECT_FALSE(only.Wants("block"));
  EXPECT_TRUE(all_but.Wants("block"));
  EXPECT_TRUE(all.All());
  EXPECT_FALSE(only.All());
}

TEST(CheckPartSelection, TellsUnknownNamesFromNamesNotConfigured) {
  constexpr std::array<std::string_view, 5> known{"state", "cpu", "block", "info", "guest"};
  // A subset of known: state, block and guest are real names that are not set up here, so they get
  // a different message from a misspelt one.
  constexpr std::array<std::string_view, 2> configured{"cpu", "info"};
  // An empty message means accepted. Repeated names pass, comparison is case-sensitive, and the
  // message opens with the parameter that belongs to the mode. With cpu and block, cpu passes and
  // block is reported.
  const std::vector<std::pair<PartSelection, std::string>> cases = {
      {PartSelection(), ""},
      {PartSelection(Mode::kOnly, {"cpu", "info", "cpu"}), ""},
      {PartSelection(Mode::kAllBut, {"info"}), ""},
      {PartSelection(Mode::kOnly, {"cpu", "block"}),
       R"(collect[]: "block" is not configured here; configured here: cpu, info)"},
      {PartSelection(Mode::kAllBut, {"guest"}),
       R"(exclude[]: "guest" is not configured here; configured here: cpu, info)"},
      {PartSelection(Mode::kOnly, {"CPU"}), R"(collect[]: "CPU" is not a known name; configured here: cpu, info)"},
      // A name is outside input: it is quoted, so the answer stays one line.
      {PartSelection(Mode::kOnly, {"a\nb"}), R"(collect[]: "a\nb" is not a known name; configured here: cpu, info)"},
  };
  for (const auto& [parts, message] : cases) {
    const MaybeError err = CheckPartSelection(parts, known, configured);
    EXPECT_EQ(err ? err->message() : "", message);
  }
  // With nothing configured even a known name is refused, and the list reads "none" instead of
  // ending blank.
  const MaybeError none = CheckPartSelection(PartSelection(Mode::kOnly, {"cpu"}), known, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message(), R"(collect[]: "cpu" is not configured here; configured here: none)");
}

}  // namespace
}  // namespace corvane::expo
