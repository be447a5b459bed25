/*
 * Checks how BootstrapLayout turns an Entry into one line of text, in its two forms. The callback
 * given to the constructor picks the form: false gives level=... msg=... pairs with quoting and
 * escapes, true gives a coloured four-letter level and a padded message. Plain and Coloured fix
 * that answer and build a fresh layout per call, so cases share no state; the last test keeps one
 * layout to see that the answer is remembered.
 */
#include <gtest/gtest.h>

#include "logger/output.hpp"

namespace corvane::logger {
namespace {

Entry MakeEntry(Level level, std::string message) { return Entry{level, std::move(message), {}, std::nullopt}; }

std::string Plain(Level level, const std::string& message) {
  BootstrapLayout layout([] { return false; });
  return layout.Format(MakeEntry(level, message));
}

std::string Coloured(Level level, const std::string& message) {
  BootstrapLayout layout([] { return true; });
  return layout.Format(MakeEntry(level, message));
}

TEST(PlainBootstrapLayout, Lines) {
  struct Case {
    Level level;
    std::string message;
    std::string line;
  } cases[] = {
      {Level::kInfo, "Use default config", "level=info msg=\"Use default config\"\n"},
      {Level::kInfo, "bare-word_1.2/x@y^z+", "level=info msg=bare-word_1.2/x@y^z+\n"},
      {Level::kInfo, "", "level=info\n"},
      {Level::kError, "a \"quoted\" \\ back", "level=error msg=\"a \\\"quoted\\\" \\\\ back\"\n"},
      {Level::kWarning, "ends in newline\n", "level=warning msg=\"ends in newline\\n\"\n"},
      {Level::kDebug, "tab\there\r\a\b\f\v", "level=debug msg=\"tab\\there\\r\\a\\b\\f\\v\"\n"},
      {Level::kInfo, std::string("nul\x00 esc\x1b del\x7f", 14), "level=info msg=\"nul\\x00 esc\\x1b del\\x7f\"\n"},
      {Level::kInfo, "bad \xff\xfe utf8", "level=info msg=\"bad \\xff\\xfe utf8\"\n"},
      {Level::kInfo, "caf\xc3\xa9 \xe2\x82\xac", "level=info msg=\"caf\xc3\xa9 \xe2\x82\xac\"\n"},
      {Level::kInfo, "nbsp\xc2\xa0zw\xe2\x80\x8b", "level=info msg=\"nbsp\xc2\xa0zw\\u200b\"\n"},
      {Level::kInfo, "c1\xc2\x85", "level=info msg=\"c1\\u0085\"\n"},
      {Level::kInfo, "plane15 \xf3\xb0\x80\x80", "level=info msg=\"plane15 \\U000f0000\"\n"},
      {Level::kTrace, "x", "level=trace msg=x\n"},
      {Level::kPanic, "x", "level=panic msg=x\n"},
      {Level::kFatal, "x", "level=fatal msg=x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.level, c.message), c.line) << c.message;
}

TEST(ColouredBootstrapLayout, PadsTheMessageTo44CodePoints) {
  // The message has 18 characters, so 26 blanks fill it up to 44; one more blank always precedes
  // the newline.
  EXPECT_EQ(Coloured(Level::kInfo, "Use default config"),
            "\x1b[36mINFO\x1b[0m Use default config" + std::string(44 - 18, ' ') + " \n");
  EXPECT_EQ(Coloured(Level::kError, "x"), "\x1b[31mERRO\x1b[0m x" + std::string(43, ' ') + " \n");
  EXPECT_EQ(Coloured(Level::kWarning, "w"), "\x1b[33mWARN\x1b[0m w" + std::string(43, ' ') + " \n");
  EXPECT_EQ(Coloured(Level::kDebug, "d"), "\x1b[37mDEBU\x1b[0m d" + std::string(43, ' ') + " \n");
}

TEST(ColouredBootstrapLayout, CountsCodePointsAndDropsOneTrailingNewline) {
  // "é" is two bytes but one code point.
  EXPECT_EQ(Coloured(Level::kInfo, "caf\xc3\xa9\n"), "\x1b[36mINFO\x1b[0m caf\xc3\xa9" + std::string(40, ' ') + " \n");
  std::string long_message(50, 'm');
  // 50 code points exceed the width of 44: nothing is cut and no padding is added, only the final
  // blank.
  EXPECT_EQ(Coloured(Level::kInfo, long_message), "\x1b[36mINFO\x1b[0m " + long_message + " \n");
}

TEST(BootstrapLayout, AsksTheTerminalQuestionOnce) {
  int asked = 0;
  BootstrapLayout layout([&] {
    ++asked;
    return false;
  });
  layout.Format(MakeEntry(Level::kInfo, "a"));
  layout.Format(MakeEntry(Level::kInfo, "b"));
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace corvane::logger
