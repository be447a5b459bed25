/*
 * Checks how the parser replaces an argument of the form @path with the lines of that file. The
 * tests write files into a temporary directory, pass their @ names to a parser that carries the
 * sample flags, and compare the outcome and the variables filled. Failures are compared as whole
 * outcomes, so exit status and wording count too. The cases go from plain files through nesting to
 * loops and files that cannot be read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "lib/flags/flags.hpp"
#include "sample_flags.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace corvane::flags {
namespace {

using testing::Failed;

class ArgumentFile : public ::testing::Test {
 protected:
  ParseOutcome Parse(const std::vector<std::string>& args) { return parser_.Parse("corvane", args, 80); }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string Write(const std::string& name, const std::string& content) const {
    return dir_.Write(name, content).string();
  }
  // The file is written before this returns, so a call inside the argument list of Parse has its
  // file ready when the parse starts.
  std::string At(const std::string& name, const std::string& content) const { return "@" + Write(name, content); }

  corvane::testing::TempDir dir_;
  Parser parser_;
  // Must stay below parser_: members are built in declaration order, and this one declares its
  // flags on parser_ and hands it the addresses of its own variables.
  testing::SampleFlags values_{parser_};
};

TEST_F(ArgumentFile, CommentLinesAreSkippedAndLinesAreArguments) {
  // The last line has no newline and still counts as an argument, so the size becomes 7.
  EXPECT_EQ(Parse({At("args", "# rate limiting on\n--use_ratelimit\n-c\n/etc/other.yaml\n--rate_limit_size=7")}),
            ParseOutcome{});
  EXPECT_TRUE(values_.use_ratelimit);
  EXPECT_EQ(values_.config, "/etc/other.yaml");
  EXPECT_EQ(values_.rate_limit_size, 7);
}

TEST_F(ArgumentFile, EmptyLinesAreEmptyArgumentsAndCarriageReturnsEndLines) {
  // The blank second line is the value of --config, so config ends up empty instead of holding its
  // default path.
  EXPECT_EQ(Parse({At("args", "--config\r\n\r\n--scrape_uri\r\nhttp://h/\r\n")}), ParseOutcome{});
  EXPECT_EQ(values_.config, "");
  EXPECT_EQ(values_.scrape_uri, "http://h/");
  // --insecure takes no value, so the blank line is left over as an empty extra argument.
  EXPECT_EQ(Parse({At("stray", "--insecure\n\n")}), Failed("unexpected "));
}

TEST_F(ArgumentFile, FilesNameFurtherFilesAndMayBeUsedTwice) {
  const std::string inner = At("inner", "--use_ratelimit\n");
  EXPECT_EQ(Parse({At("outer", "--insecure\n" + inner + "\n--config\n/from/outer")}), ParseOutcome{});
  EXPECT_TRUE(values_.insecure);
  EXPECT_TRUE(values_.use_ratelimit);
  EXPECT_EQ(values_.config, "/from/outer");

  const std::string comment = At("comment", "# nothing here\n");
  const std::string empty = At("empty", "");
  EXPECT_EQ(Parse({comment, empty, comment, At("twice", comment + "\n" + comment)}), ParseOutcome{});
  // Read twice, a flag is repeated: the file is not mistaken for one that includes itself.
  EXPECT_EQ(Parse({inner, inner}), Failed("flag 'use_ratelimit' cannot be repeated"));
}

TEST_F(ArgumentFile, ValuesAndEndOfFlagsComeFromFilesToo) {
  EXPECT_EQ(Parse({"--config", At("value", "/from/file\n")}), ParseOutcome{});
  EXPECT_EQ(values_.config, "/from/file");
  // The value is checked after expansion: a line that looks like a flag is refused just as it
  // would be on the command line.
  EXPECT_EQ(Parse({"--config", At("flag", "--insecure\n")}), Failed("expected argument for flag '--config'"));
  // Once -- has been read, even from a file, @ is plain text and no file is opened.
  EXPECT_EQ(Parse({At("end", "--\n@not-a-file\n")}), Failed("unexpected @not-a-file"));
  EXPECT_EQ(Parse({At("bare", "@\n")}), Failed("expected @ file to expand arguments from"));
}

TEST_F(ArgumentFile, FilesThatIncludeThemselvesAreAnErrorNotALoop) {
  const std::string self = Path("self");
  EXPECT_EQ(Parse({At("self", "--insecure\n@" + self + "\n")}),
            Failed("arguments file " + Quote(self) + " includes itself"));

  const std::string a = Path("a");
  const std::string b = Write("b", "@" + a + "\n");
  // The error names a, the file reached for the second time, not b, whose line led back to it.
  EXPECT_EQ(Parse({At("a", "@" + b)}), Failed("arguments file " + Quote(a) + " includes itself"));

  const std::string link = Path("link");
  // The link dangles until At writes its target. Two names then lead to one file, so comparing
  // path texts would miss the loop.
  std::filesystem::create_symlink(Path("target"), link);
  EXPECT_EQ(Parse({At("target", "@" + link)}), Failed("arguments file " + Quote(link) + " includes itself"));
}

TEST_F(ArgumentFile, UnusableFilesEndTheReadingWithTheSystemsReason) {
  const std::string missing = Path("missing");
  EXPECT_EQ(Parse({"@" + missing}),
            Failed("failed to open arguments file " + Quote(missing) + ": No such file or directory"));
  const std::string directory = dir_.path().string();
  // A directory can be opened; it is the read that fails, hence the different message.
  EXPECT_EQ(Parse({"@" + directory}), Failed("failed to read arguments from " + Quote(directory) + ": Is a directory"));
  // Cut off at the NUL, the name would mean the file x, so the message must show the whole name.
  const std::string nul = At("nul", std::string("@") + Path("x") + std::string(1, '\0') + "y\n");
  EXPECT_EQ(Parse({nul}), Failed("failed to open arguments file " + Quote(Path("x") + std::string(1, '\0') + "y") +
                                 ": file name contains a NUL byte"));
  // Flags read before the unusable file still count for help.
  EXPECT_EQ(Parse({"--help-long", "@" + missing}).status, 0);
}

}  // namespace
}  // namespace corvane::flags
