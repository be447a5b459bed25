#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/overloaded.hpp"

namespace corvane {
namespace {

TEST(EqualsIgnoreCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"BASIC ", "basic ", true},
      {"X-Frame-Options", "x-frame-optionS", true},
      {"abc", "abcd", false},  // lengths differ
      {"abc", "abd", false},
      {"[", "{", false},  // 'A'-'Z' shifted by 32 only for letters
      {"@", "`", false},
      {"Ã", "Ã©", false},  // É and é: bytes above ASCII compare as they are
      {"Ã©", "Ã©", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << ::testing::PrintToString(c.a) << " vs " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << ::testing::PrintToString(c.b) << " vs " << c.a;
  }
}

TEST(Trim, DropsSpacesAndTabsAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t \t", ""},
      {"value", "value"},
      {"  value\t ", "value"},
      {"\tinner  space ", "inner  space"},
      {"\nline\r", "\nline\r"},                    // other white space is content
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // so is a no-break space
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Trim(text), want) << ::testing::PrintToString(text);
}

TEST(DecodeUtf8, GivesTheCodePointAndLengthOfTheFirstSequence) {
  const std::vector<std::pair<std::string, CodePoint>> cases = {
      {"a", {U'a', 1}},
      {"\xc3\xa9x", {U'\u00e9', 2}},
      {"\xe2\x9c\x93", {U'\u2713', 3}},
      {"\xf0\x9f\x98\x80", {U'\U0001F600', 4}},
      {"\xf4\x8f\xbf\xbf", {U'\U0010FFFF', 4}},
      {"\xc3", {0, 0}},          // cut short
      {"\xc0\xaf", {0, 0}},      // overlong
      {"\xed\xa0\x80", {0, 0}},  // surrogate
      {"\x80", {0, 0}},          // lone continuation
  };
  for (const auto& [text, want] : cases) {
    const CodePoint got = DecodeUtf8(text);
    EXPECT_EQ(got.value, want.value) << ::testing::PrintToString(text);
    EXPECT_EQ(got.length, want.length) << ::testing::PrintToString(text);
  }
}

TEST(IsValidUtf8, AcceptsWellFormedAndRefusesTheRest) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},          // é
      {"\xe2\x9c\x93", true},      // ✓
      {"\xf0\x9f\x98\x80", true},  // emoji
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {std::string("nul\0byte", 8), true},
      {"\xff", false},
      {"\x80", false},              // lone continuation
      {"\xc3", false},              // cut short
      {"\xe2\x9c", false},          // cut short
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xc3\x28", false},  // bad continuation
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(IsValidUtf8(text), valid) << ::testing::PrintToString(text);
  }
}

// ASCII is passed eight bytes at a time: what is not ASCII must be found at every position of a word and
// across the end of one.
TEST(IsValidUtf8, FindsWhatIsNotAsciiAtEveryPositionOfAWord) {
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string plain(24, 'x');
    for (const auto& [inserted, valid] : std::vector<std::pair<std::string, bool>>{
             {"\xc3\xa9", true}, {"\xe2\x9c\x93", true}, {"\xff", false}, {"\x80", false}, {"\xe2\x9c", false}}) {
      const std::string text = plain.substr(0, at) + inserted + plain.substr(at);
      EXPECT_EQ(IsValidUtf8(text), valid) << ::testing::PrintToString(text);
      EXPECT_EQ(IsValidUtf8(plain.substr(0, at) + inserted), valid) << "at the end, after " << at;
    }
  }
}

// The three quotings side by side: where a row differs between them, it does on purpose.
TEST(Quote, TheThreeQuotingsDifferOnlyWhereTheyMeanTo) {
  struct Case {
    std::string text;
    std::string quote;
    std::string utf8;
    std::string log_value;
  };
  const std::vector<Case> cases = {
      {"", R"("")", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")", R"("\x01\x1f\x7f")", R"("\x01\x1f\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")", R"("nul\x00")", R"("nul\x00")"},
      // \a \b \f \v by name only in log values
      {"\a\b\f\v", R"("\x07\x08\x0c\x0b")", R"("\x07\x08\x0c\x0b")", R"("\a\b\f\v")"},
      // well-formed UTF-8 that prints stays as it is everywhere
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\"", "\"caf\xc3\xa9 \xe2\x9c\x93\"",
       "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      // bytes that are not UTF-8: as they are in Quote, \xNN in the others
      {"bad\xff\xc3(", "\"bad\xff\xc3(\"", R"("bad\xff\xc3(")", R"("bad\xff\xc3(")"},
      // code points that do not print: \u or \U in log values only
      {"\xc2\x85|\xe2\x80\x8b|\xef\xbb\xbf|\xf3\xb0\x80\x80", "\"\xc2\x85|\xe2\x80\x8b|\xef\xbb\xbf|\xf3\xb0\x80\x80\"",
       "\"\xc2\x85|\xe2\x80\x8b|\xef\xbb\xbf|\xf3\xb0\x80\x80\"", R"("\u0085|\u200b|\ufeff|\U000f0000")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.text), c.quote) << ::testing::PrintToString(c.text);
    EXPECT_EQ(QuoteUtf8(c.text), c.utf8) << ::testing::PrintToString(c.text);
    EXPECT_EQ(QuoteLogValue(c.text), c.log_value) << ::testing::PrintToString(c.text);
  }
}

TEST(Overloaded, VisitsEachAlternativeWithItsOwnCallable) {
  using Value = std::variant<int, std::string, double>;
  const auto describe = [](const Value& value) {
    return std::visit(Overloaded{
                          [](int i) { return "int " + std::to_string(i); },
                          [](const std::string& s) { return "text " + s; },
                          [](double) { return std::string("real"); },
                      },
                      value);
  };
  const std::vector<std::pair<Value, std::string>> cases = {{7, "int 7"}, {std::string("x"), "text x"}, {0.5, "real"}};
  for (const auto& [value, want] : cases) EXPECT_EQ(describe(value), want);
}

}  // namespace
}  // namespace corvane
