/*
 * Checks the text that the help functions make from a parser's flags: the usage columns, the
 * placeholder after a flag name and the word wrapping beneath both columns. No arguments are
 * parsed here; the flags are declared and passed straight to the functions. The layout tests count
 * characters exactly, because the help column moves with the longest flag column that is still
 * under thirty characters.
 */
#include "lib/flags/help.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lib/flags/flags.hpp"
#include "sample_flags.hpp"
#include "test_support.hpp"

namespace corvane::flags {
namespace {

using testing::Lines;

TEST(Usage, FlagColumnsOfThirtyCharactersOrMoreBreakTheLine) {
  Parser parser;
  bool on = false;
  parser.Flag(std::string(23, 'a'), "twenty-nine").BoolVar(&on);  // "    --" and 23 letters: 29 characters
  parser.Flag(std::string(24, 'b'), "thirty").BoolVar(&on);
  const auto lines = Lines(Usage("p", parser.flags(), 80));
  ASSERT_EQ(lines.size(), 9u);
  // The longest column that fits has 29 characters, so help starts after 2 + 29 + 2 = 33. That
  // leaves 47 of 80 columns: the words up to "try" take 37, and adding --help-long would make 49.
  EXPECT_EQ(lines[3], "      --help" + std::string(19 + 2, ' ') + "Show context-sensitive help (also try");
  EXPECT_EQ(lines[5], "      --" + std::string(23, 'a') + "  twenty-nine");
  // Thirty characters are too many, so the help text moves to the next line, at the same column as
  // the others.
  EXPECT_EQ(lines[6], "      --" + std::string(24, 'b') + "  ");
  EXPECT_EQ(lines[7], std::string(33, ' ') + "thirty");
}

TEST(Usage, HelpTextsWrapToTheWidthLeftOfTheHelpColumn) {
  Parser parser;
  testing::SampleFlags values(parser);
  const std::string help =
      "Scrape the hypervisor at this URI instead of the configured one; an empty value leaves the "
      "configuration file's choice in force, which is https://example.invalid:9443/very/long/path/segment/value";
  parser.Flag("long", help).StringVar(&values.config);
  // The first widths, 20 and 27, are smaller than the 32 characters before the help column, so
  // they also cover the case with no room left.
  for (int width = 20; width <= 140; width += 7) {
    std::string words;
    const auto lines = Lines(Usage("corvane", parser.flags(), width));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("--long=LONG") != std::string::npos) {
        // Takes the flag's own line and then the lines indented to the help column, which continue
        // its text.
        for (std::size_t j = i; j == i || (j < lines.size() && lines[j].starts_with(std::string(32, ' '))); ++j) {
          const std::string text = lines[j].substr(32);
          // A single word may be longer than the width, like the URL at the end of the text; lines
          // with several words may not.
          if (text.find(' ') != std::string::npos) {
            EXPECT_LE(lines[j].size(), static_cast<std::size_t>(width)) << lines[j];
          }
          words += (words.empty() ? "" : " ") + text;
        }
      }
    }
    // Joined again with single spaces, the pieces must give the original text, so no word is lost,
    // split or repeated.
    EXPECT_EQ(words, help) << "width " << width;
  }
}

TEST(Usage, AnyWidthThatColumnsCanHoldIsUsable) {
  Parser parser;
  testing::SampleFlags values(parser);
  const std::string one_line_each = Usage("corvane", parser.flags(), std::numeric_limits<int>::max());
  EXPECT_NE(one_line_each.find(
                "  -h, --help                    Show context-sensitive help (also try --help-long and --help-man).\n"),
            std::string::npos);
  // Below the help column every word gets a line of its own.
  const std::string word_per_line = Usage("corvane", parser.flags(), std::numeric_limits<int>::min());
  // The smallest int must act like 0, so taking the help column off the width must not wrap around
  // to a large number.
  EXPECT_EQ(word_per_line, Usage("corvane", parser.flags(), 0));
  EXPECT_NE(word_per_line.find("  -s, --scrape_uri=SCRAPE_URI   Scrape\n" + std::string(32, ' ') + "URI\n"),
            std::string::npos);
}

TEST(Usage, PlaceholdersShowDefaultsOrTheNameInCapitals) {
  Parser parser;
  std::string text;
  std::int64_t number = 0;
  Duration interval{};
  bool on = false;
  auto& quoted = parser.Flag("quoted", "").Default("say \"hi\"\\n");
  quoted.StringVar(&text);
  auto& empty = parser.Flag("empty", "").Default("");
  empty.StringVar(&text);
  auto& named = parser.Flag("libvirt.uri", "");
  named.StringVar(&text);
  auto& counted = parser.Flag("count", "").Default("1e3");
  counted.Int64Var(&number);
  auto& timed = parser.Flag("timed", "").Default("1m30s");
  timed.DurationVar(&interval);
  auto& truth = parser.Flag("truth", "").Default("true");
  truth.BoolVar(&on);
  // Text defaults are quoted, with quotes and backslashes escaped. Numbers and durations appear as
  // they were declared, 1e3 and not 1000, and a truth flag shows nothing even with a default.
  EXPECT_EQ(Placeholder(quoted), R"("say \"hi\"\\n")");
  EXPECT_EQ(Placeholder(empty), R"("")");
  EXPECT_EQ(Placeholder(named), "LIBVIRT.URI");
  EXPECT_EQ(Placeholder(counted), "1e3");
  EXPECT_EQ(Placeholder(timed), "1m30s");
  EXPECT_EQ(Placeholder(truth), "");
}

TEST(WrapWords, GreedyLinesWithOverlongWordsAlone) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  // Text without words still gives one empty line. "one two" is exactly 7 characters, so it fits
  // into 7 but not into 6. The last row has 9 bytes but 5 characters, so width is counted in
  // characters.
  const Case cases[] = {
      {"", 10, {""}},
      {"  ", 10, {""}},
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 6, {"one", "two", "three"}},
      {"a\tb\nc", 80, {"a b c"}},
      {"abcdefghij xy", 4, {"abcdefghij", "xy"}},
      {"a b", 0, {"a", "b"}},
      {"a b", -3, {"a", "b"}},
      {"\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9", 5, {"\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapWords(c.text, c.width), c.want) << c.text << " @" << c.width;
}

}  // namespace
}  // namespace corvane::flags
