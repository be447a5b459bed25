// The parser as a process sees it: the stand-in program flags_demo declares the sample flag set on the
// process-wide parser and calls ParseOrExit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/flags/flags.hpp"
#include "lib/flags/help.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace corvane::flags {
namespace {

using ::testing::HasSubstr;
using testing::Lines;
using ::testing::Not;
using testing::RunProgram;

// Path of the demo program, given by a macro that the build has to define.
const std::string kDemo = FLAGS_DEMO;
const std::string kBash = "/bin/bash";
// With cat as the pager man writes straight to standard output, and the fixed width keeps line
// breaks the same on every machine.
const std::map<std::string, std::string> kManEnvironment{{"MANPAGER", "cat"}, {"MANWIDTH", "100"}};

TEST(Program, ExitStatusesAndStreams) {
  // The outputs are checked separately: values belong on standard output, and a good parse leaves
  // standard error empty.
  const auto good = RunProgram(kDemo, {"-c", "/p", "--use_ratelimit"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(
      good.out,
      "scrape_uri= insecure=false config=/p libvirt.uri=qemu:///system interval=1s size=100 use_ratelimit=true\n");

  const auto help = RunProgram(kDemo, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_THAT(help.err, ::testing::StartsWith("usage: flags_demo [<flags>]\n\nFlags:\n  -h, --help "));
  EXPECT_EQ(RunProgram(kDemo, {"-h"}).err, help.err);

  const auto long_help = RunProgram(kDemo, {"--help-long"});
  EXPECT_EQ(long_help.status, 0);
  // Both help flags print the same text and differ in the stream, as they do inside the test
  // process.
  EXPECT_EQ(long_help.out, help.err);
  EXPECT_EQ(long_help.err, "");

  const auto bad = RunProgram(kDemo, {"--rate_limit_interval=90"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flags_demo: error: time: missing unit in duration \"90\", try --help\n");
}

TEST(Program, ProgramNameIsTheLastPartOfThePathItWasStartedBy) {
  const corvane::testing::TempDir dir;
  const std::string link = (dir.path() / "corvane").string();
  // The link's own name has to appear in the error, not that of the program it leads to. kDemo
  // must be absolute here, because a relative link target is looked up from the directory of the
  // link.
  std::filesystem::create_symlink(kDemo, link);
  EXPECT_EQ(RunProgram(link, {"extra"}).err, "corvane: error: unexpected extra, try --help\n");
}

TEST(Program, ColumnsSetsTheOutputWidthWhenItIsAnInteger) {
  const auto at80 = RunProgram(kDemo, {"--help"}, {{"COLUMNS", "80"}}).err;
  // Standard error is a file here, not a terminal: without a usable COLUMNS the width is 80.
  EXPECT_EQ(RunProgram(kDemo, {"--help"}, {{"COLUMNS", "wide"}}).err, at80);
  // A number with anything after it does not count, so this gives 80 columns and not 100.
  EXPECT_EQ(RunProgram(kDemo, {"--help"}, {{"COLUMNS", "100x"}}).err, at80);

  const auto at120 = RunProgram(kDemo, {"--help"}, {{"COLUMNS", "120"}}).err;
  // The help column starts after 32 characters and this text has 66, so it ends at 98 and fits
  // into 120. At 80 it would have to wrap.
  EXPECT_THAT(at120, HasSubstr("Show context-sensitive help (also try --help-long and --help-man).\n"));
  const auto at50 = RunProgram(kDemo, {"--help"}, {{"COLUMNS", "50"}}).err;
  for (const auto& line : Lines(at50)) {
    // Text that is a single word from the help column on cannot be broken, so such a line may be
    // longer than 50.
    if (line.size() > 32 && line.substr(32).find(' ') != std::string::npos) {
      EXPECT_LE(line.size(), 50u) << line;
    }
  }
}

TEST(Program, ManualPageRendersWithoutWarnings) {
  auto env = kManEnvironment;
  env["DEMO"] = kDemo;
  // pipefail makes a failure of the demo program count even when man succeeds. man reports
  // formatting warnings on standard error, so the check that it is empty is the real test of the
  // page. The path travels in the environment and needs no quoting in the script.
  const auto shown = RunProgram(kBash, {"-c", R"(set -o pipefail; "$DEMO" --help-man | man --warnings -l -)"}, env);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  EXPECT_THAT(shown.out, HasSubstr("flags_demo(1)"));
  for (const std::string heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"}) {
    // Compares whole lines, so a heading that was indented or run into other text would not match.
    EXPECT_THAT(Lines(shown.out), ::testing::Contains(heading));
  }
  for (const std::string entry :
       {"       -h, --help", "       -s, --scrape_uri=SCRAPE_URI", "       --insecure",
        "       -c, --config=\"/etc/ziv-exporter/corvane.yaml\"", "       --libvirt.uri=\"qemu:///system\"",
        "       --rate_limit_interval=1s", "       --rate_limit_size=100", "       --use_ratelimit"}) {
    EXPECT_THAT(Lines(shown.out), ::testing::Contains(entry));
  }
  EXPECT_THAT(shown.out, Not(HasSubstr("--completion-bash")));
}

TEST(Program, ManualPageShowsTroffSpecialsLiterally) {
  Parser parser;
  std::string path;
  // In troff a line that starts with a dot or an apostrophe is a request, and a backslash starts
  // an escape. The help text has all three, and the default adds another backslash.
  parser.Flag("path", ".SH not a heading\n'also not a request, nor \\fB bold").Default("C:\\x").StringVar(&path);
  const corvane::testing::TempDir dir;
  auto env = kManEnvironment;
  env["PAGE"] = dir.Write("page.1", ManPage(".tool", parser.flags())).string();
  const auto shown = RunProgram(kBash, {"-c", R"(man --warnings -l - < "$PAGE")"}, env);
  EXPECT_EQ(shown.err, "");
  // The program name starts with a dot as well and must still be printed.
  EXPECT_THAT(Lines(shown.out), ::testing::Contains("       .tool"));
  // The placeholder doubles the backslash of the default, so C:\x is shown with two.
  EXPECT_THAT(shown.out, HasSubstr("--path=\"C:\\\\x\""));
  EXPECT_THAT(shown.out, HasSubstr(".SH not a heading 'also not a request, nor \\fB bold"));
}

TEST(Program, BashCompletionAsksTheProgramForCandidates) {
  // The script loads the completion, takes the function name out of the registration and calls it
  // with the variables bash would set, printing the number of candidates before the candidates.
  // Exit statuses 9 and 8 tell a failed load from a missing registration.
  const std::string script = R"(
source <("$DEMO" --completion-script-bash) || exit 9
registration=$(complete -p flags_demo) || exit 8
echo "$registration"
function=${registration#*-F }; function=${function%% *}
complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=(); "$function"; echo "${#COMPREPLY[@]}: ${COMPREPLY[*]}"; }
complete_words "$DEMO" --rate
complete_words "$DEMO" --insecure -
complete_words "$DEMO" --config ""
complete_words "$DEMO" x
)";
  // The two options keep startup files of the user from changing the result.
  const auto run = RunProgram(kBash, {"--norc", "--noprofile", "-c", script}, {{"DEMO", kDemo}});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  const auto lines = Lines(run.out);
  // One line for the registration and one for each of the four calls; the indexing below relies on
  // it.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  // With this option bash falls back to file names when there are no candidates, as in the last
  // two calls.
  EXPECT_THAT(lines[0], HasSubstr("-o default"));
  EXPECT_EQ(lines[1], "2: --rate_limit_interval --rate_limit_size");
  // Seven of the eight flags: --insecure is already among the words.
  EXPECT_EQ(lines[2],
            "7: --help --scrape_uri --config --libvirt.uri --rate_limit_interval --rate_limit_size --use_ratelimit");
  EXPECT_EQ(lines[3], "0: ");
  EXPECT_EQ(lines[4], "0: ");
}

TEST(Program, ZshCompletionAsksTheProgramForCandidates) {
  // Outside an interactive completion, compadd and _files are stood in for by functions that print.
  const std::string script = R"(
autoload -Uz compinit && compinit -u -D
source <("$DEMO" --completion-script-zsh) || exit 9
print -r -- "registered: $_comps[flags_demo]"
compadd() { [[ $1 == -a ]] && print -r -- "candidates: ${(P)2}"; }
_files() { print -r -- "files"; }
words=("$DEMO" --rate); CURRENT=2; $_comps[flags_demo]
words=("$DEMO" --config ""); CURRENT=3; $_comps[flags_demo]
)";
  // An empty home directory keeps the user's own zsh files out of the run.
  const corvane::testing::TempDir home;
  const auto run = RunProgram("/bin/zsh", {"-f", "-c", script}, {{"DEMO", kDemo}, {"HOME", home.path().string()}});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // The second call completes the value of --config, has no candidates and so turns to file names.
  EXPECT_EQ(run.out,
            "registered: _flags_demo_completion\n"
            "candidates: --rate_limit_interval --rate_limit_size\n"
            "files\n");
}

}  // namespace
}  // namespace corvane::flags
