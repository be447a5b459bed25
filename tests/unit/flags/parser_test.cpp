/*
 * Checks the parser inside the test process: which values an argument list gives, which error line
 * ends it, and what help, output flags and completion return. Most tests are tables, run against a
 * new parser for each row, so that nothing carries over between rows. An outcome is compared as a
 * whole, with its exit mark, status and both output texts, where a default ParseOutcome means that
 * the program goes on. The order of precedence shows across the tests: reading errors beat --help,
 * --help beats value errors, and an output flag beats whatever follows it.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/flags/flags.hpp"
#include "sample_flags.hpp"
#include "test_support.hpp"

namespace corvane::flags {
namespace {

using testing::Failed;
using ::testing::IsSupersetOf;

// Labels a failing row with its arguments; the brackets make an empty list or an empty argument
// visible.
std::string Joined(const std::vector<std::string>& args) { return fmt::format("[{}]", fmt::join(args, " ")); }

// The sample flag set, shaped like the service's, on a parser of its own.
struct Service {
  Parser parser;
  // Declared after parser because building it registers the flags there. The parser fills these
  // variables through their addresses, which is why Parse can be const and still change what
  // Values returns.
  testing::SampleFlags values{parser};

  ParseOutcome Parse(const std::vector<std::string>& args) const { return parser.Parse("corvane", args, 80); }

  // The flag values as name=value words, so that a case can name just the ones it is about.
  std::vector<std::string> Values() const {
    const auto& v = values;
    return {"scrape_uri=" + v.scrape_uri,
            fmt::format("insecure={}", v.insecure),
            "config=" + v.config,
            "libvirt.uri=" + v.libvirt_uri,
            "interval=" + FormatDuration(v.rate_limit_interval),
            fmt::format("size={}", v.rate_limit_size),
            fmt::format("use_ratelimit={}", v.use_ratelimit)};
  }
};

// want lists only the words a row is about; other values may be anything, since the check is for a
// superset.
struct GoodCase {
  std::vector<std::string> args;
  std::vector<std::string> want;
};

TEST(Parse, FillsVariablesFromEveryFormOfTheSyntax) {
  // A long flag is split at its first =, so --config=a=b gives a=b, while a short flag takes all
  // that follows its letter, so -c=x gives =x. Joined values may start with a dash, which separate
  // ones may not. Integers may be written as decimals: 2.9 is cut to 2 and 1e3 is 1000.
  const GoodCase cases[] = {
      {{},
       {"scrape_uri=", "insecure=false", "config=/etc/ziv-exporter/corvane.yaml", "libvirt.uri=qemu:///system",
        "interval=1s", "size=100", "use_ratelimit=false"}},
      {{"--"}, {"config=/etc/ziv-exporter/corvane.yaml"}},
      {{"-c", "/p"}, {"config=/p"}},
      {{"-c/p"}, {"config=/p"}},
      {{"--config", "/p"}, {"config=/p"}},
      {{"--config=/p"}, {"config=/p"}},
      {{"--config", "/p", "--"}, {"config=/p"}},
      {{"--config=a=b"}, {"config=a=b"}},
      {{"--config=-x"}, {"config=-x"}},
      {{"-c-x"}, {"config=-x"}},
      {{"-c=x"}, {"config==x"}},
      {{"--config="}, {"config="}},
      {{"--config", ""}, {"config="}},
      {{"--rate_limit_size=2.9"}, {"size=2"}},
      {{"--rate_limit_size=1e3"}, {"size=1000"}},
      {{"--rate_limit_size=-5"}, {"size=-5"}},
      {{"--rate_limit_interval=0"}, {"interval=0s"}},
      {{"--rate_limit_interval", "1m30s"}, {"interval=1m30s"}},
      {{"--use_ratelimit"}, {"use_ratelimit=true"}},
      {{"--no-use_ratelimit"}, {"use_ratelimit=false"}},
      {{"-s", "http://h:1/m", "--insecure", "--libvirt.uri", "test:///default"},
       {"scrape_uri=http://h:1/m", "insecure=true", "libvirt.uri=test:///default", "size=100"}},
  };
  for (const auto& c : cases) {
    // A new Service per row, so that a value left by an earlier row cannot satisfy this one.
    Service service;
    EXPECT_EQ(service.Parse(c.args), ParseOutcome{}) << Joined(c.args);
    EXPECT_THAT(service.Values(), IsSupersetOf(c.want)) << Joined(c.args);
  }
}

struct BadCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(Parse, EndsWithTheErrorLineOfTheFirstProblem) {
  // A truth flag takes no value, so in --use_ratelimit=true the part after = is left as an extra
  // argument, even when it looks like a flag. A separate value starting with a dash is refused, so
  // -5 needs the = form. 1e19 is a good number but lies above the largest 64-bit signed integer,
  // about 9.22e18, and so gets a message of its own. In -hx the h is accepted first and the error
  // names just x.
  const BadCase cases[] = {
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus=1"}, "unknown long flag '--bogus'"},
      {{"---config=x"}, "unknown long flag '---config'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-"}, "unknown long flag '--no-'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"-\xC3"}, "unknown short flag '-\xC3'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"--config", "-x"}, "expected argument for flag '--config'"},
      {{"-c", "--insecure"}, "expected argument for flag '-c'"},
      {{"--config", "-"}, "expected argument for flag '--config'"},
      {{"--config", "--"}, "expected argument for flag '--config'"},
      {{"--rate_limit_size", "-5"}, "expected argument for flag '--rate_limit_size'"},
      {{"extra"}, "unexpected extra"},
      {{""}, "unexpected "},
      {{"--", "extra"}, "unexpected extra"},
      {{"--", "--insecure"}, "unexpected --insecure"},
      {{"--", "@no-such-file"}, "unexpected @no-such-file"},
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"--use_ratelimit="}, "unexpected "},
      {{"--insecure=--config=x"}, "unexpected --config=x"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--use_ratelimit", "--use_ratelimit"}, "flag 'use_ratelimit' cannot be repeated"},
      {{"-c", "a", "--config=b"}, "flag 'config' cannot be repeated"},
      {{"--rate_limit_interval=90"}, R"(time: missing unit in duration "90")"},
      {{"--rate_limit_interval=soon"}, R"(time: invalid duration "soon")"},
      {{"--rate_limit_size=abc"}, R"(invalid integer "abc")"},
      {{"--rate_limit_size=1e19"}, R"(integer "1e19" is out of range)"},
      {{"@"}, "expected @ file to expand arguments from"},
      // Reading problems come before value problems, and the first of each kind wins.
      {{"--insecure", "extra", "--bogus"}, "unexpected extra"},
      {{"--rate_limit_size=abc", "--bogus"}, "unknown long flag '--bogus'"},
      {{"--rate_limit_size=abc", "--rate_limit_interval=x"}, R"(invalid integer "abc")"},
      {{"--insecure", "--insecure", "--rate_limit_size=abc"}, "flag 'insecure' cannot be repeated"},
  };
  for (const auto& c : cases) {
    Service service;
    EXPECT_EQ(service.Parse(c.args), Failed(c.message)) << Joined(c.args);
  }
}

TEST(Parse, ShortTruthFlagsClusterWithAValueFlagLast) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // v, q and o as "v q o", or the error message
  };
  // Letters are read from left to right until one takes a value, and that one gets the rest of the
  // word. So -vqo/x sets v and q and gives /x to o, but in -ov the v is the value of o and the
  // flag v stays false.
  const Case cases[] = {
      {{"-vq"}, "true true "},
      {{"-vqo/x"}, "true true /x"},
      {{"-vo", "x"}, "true false x"},
      {{"-ov"}, "false false v"},
      {{"-vx"}, "unknown short flag '-x'"},
      {{"-v", "-v"}, "flag 'v' cannot be repeated"},
      {{"-vo"}, "expected argument for flag '-o'"},
  };
  for (const auto& c : cases) {
    Parser parser;
    bool v = false;
    bool q = false;
    std::string o;
    parser.Flag("v", "").Short('v').BoolVar(&v);
    parser.Flag("q", "").Short('q').BoolVar(&q);
    parser.Flag("o", "").Short('o').StringVar(&o);
    const auto outcome = parser.Parse("corvane", c.args, 80);
    // The outcome decides how want is read. A row that fails unexpectedly still shows up, because
    // its values text then does not match the error line.
    if (outcome.exit) {
      EXPECT_EQ(outcome, Failed(c.want)) << Joined(c.args);
    } else {
      EXPECT_EQ(fmt::format("{} {} {}", v, q, o), c.want) << Joined(c.args);
    }
  }
}

TEST(Parse, NoFormIsTheFlagItselfWhenOneIsCalledSo) {
  Parser parser;
  // Starts true and has a true default, so it can only end up false if --no-cache is taken as the
  // negation of cache.
  bool cache = true;
  bool no_cache = false;
  parser.Flag("cache", "").Default("true").BoolVar(&cache);
  parser.Flag("no-cache", "").BoolVar(&no_cache);
  EXPECT_EQ(parser.Parse("corvane", {"--no-cache"}, 80), ParseOutcome{});
  EXPECT_TRUE(cache);
  EXPECT_TRUE(no_cache);
}

TEST(Parse, VariablesKeepTheirZeroValuesUntilTheParseAndUnderHelp) {
  Service service;
  // Defaults are not stored when a flag is declared: before a parse the config path is empty and
  // the size is 0, not 100.
  EXPECT_THAT(service.Values(), IsSupersetOf({"config=", "libvirt.uri=", "interval=0s", "size=0"}));
  // With help, defaults are not given: the process ends without the values being used.
  EXPECT_EQ(service.Parse({"--help"}).status, 0);
  EXPECT_THAT(service.Values(), IsSupersetOf({"config=", "libvirt.uri=", "interval=0s", "size=0"}));
}

TEST(Parse, HelpPrintsUsageOnStandardErrorUnlessReadingFailed) {
  Service service;
  const ParseOutcome help = service.Parse({"--help"});
  EXPECT_TRUE(help.exit);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(help.err.starts_with("usage: corvane [<flags>]\n")) << help.err;

  // Comparing with the first outcome also proves that the usage text does not change between
  // parses on one parser.
  EXPECT_EQ(service.Parse({"-h"}), help);
  // The bad integer is a value problem, found after reading, so help wins over it. The unknown
  // flags and extra arguments below are reading problems and win over help in either order.
  EXPECT_EQ(service.Parse({"--rate_limit_size=abc", "--help"}), help);
  EXPECT_EQ(service.Parse({"--help", "--help"}), help);
  // h takes no value, so the cluster goes on and c receives /p.
  EXPECT_EQ(service.Parse({"-hc/p"}), help);
  EXPECT_EQ(service.Parse({"--help", "--bogus"}), Failed("unknown long flag '--bogus'"));
  EXPECT_EQ(service.Parse({"--bogus", "--help"}), Failed("unknown long flag '--bogus'"));
  EXPECT_EQ(service.Parse({"--help", "extra"}), Failed("unexpected extra"));
  EXPECT_EQ(service.Parse({"--help=yes"}), Failed("unexpected yes"));
  // --no-help turns help off rather than asking for it.
  EXPECT_EQ(service.Parse({"--no-help"}), ParseOutcome{});
}

TEST(Parse, OutputFlagsWinOverErrorsAndHelpAndTheFirstOneCounts) {
  Service service;
  const ParseOutcome long_help = service.Parse({"--help-long"});
  EXPECT_EQ(long_help.status, 0);
  EXPECT_EQ(long_help.err, "");
  // The same text as --help, but on standard output, where it can be piped.
  EXPECT_EQ(long_help.out, service.Parse({"--help"}).err);

  // The output flag settles the outcome at once, so --bogus is not reported. In the last check of
  // this test --bogus comes first and ends the reading before --help-long is met.
  EXPECT_EQ(service.Parse({"--help-long", "--bogus"}), long_help);
  EXPECT_EQ(service.Parse({"--help", "--help-long"}), long_help);
  EXPECT_EQ(service.Parse({"--rate_limit_size=x", "--help-long"}), long_help);
  // With two output flags the first decides: this one gives the manual page, and the next line
  // gives the zsh script.
  EXPECT_TRUE(service.Parse({"--help-man", "--help-long"}).out.starts_with(".TH"));
  EXPECT_TRUE(service.Parse({"--completion-script-zsh", "--help-man"}).out.find("compdef") != std::string::npos);
  EXPECT_TRUE(service.Parse({"--completion-script-bash"}).out.find("complete -o default") != std::string::npos);
  EXPECT_EQ(service.Parse({"--bogus", "--help-long"}), Failed("unknown long flag '--bogus'"));
}

TEST(Parse, CompletionAnswersCandidatesWhateverElseTheWordsHold) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // The last word is the one being completed and the words before it show what is already used.
  // Flags given by a short letter, with = or in their --no- form are not offered again. An empty
  // last word after --config or -c stands for a value, so there are no candidates. Unknown flags
  // and output flags among the earlier words are passed over, and --help-long and its like are not
  // offered.
  const Case cases[] = {
      {{"--con"}, "--config\n"},
      {{"-"},
       "--help\n--scrape_uri\n--insecure\n--config\n--libvirt.uri\n--rate_limit_interval\n--rate_limit_size\n"
       "--use_ratelimit\n"},
      {{"--rate"}, "--rate_limit_interval\n--rate_limit_size\n"},
      {{""},
       "--help\n--scrape_uri\n--insecure\n--config\n--libvirt.uri\n--rate_limit_interval\n--rate_limit_size\n"
       "--use_ratelimit\n"},
      {{"--insecure", "-c", "x", "--rate_limit_size=5", "--no-use_ratelimit", "--"},
       "--help\n--scrape_uri\n--libvirt.uri\n--rate_limit_interval\n"},
      {{"--help-"}, ""},
      {{"--config", ""}, ""},
      {{"-c", ""}, ""},
      {{"x"}, ""},
      {{"--bogus", "--help-long", "--i"}, "--insecure\n"},
  };
  for (const auto& c : cases) {
    Service service;
    // The words follow --completion-bash as ordinary arguments, without the program name.
    std::vector<std::string> args{"--completion-bash"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(service.Parse(args), (ParseOutcome{.exit = true, .status = 0, .out = c.want})) << Joined(args);
  }
}

TEST(Parse, AmbiguousDeclarationsAreReportedAtTheParse) {
  {
    Parser parser;
    // The parser declares help itself, so a second declaration collides. Flag accepts it, and the
    // error comes from the parse, where it can take the usual form of an error line.
    parser.Flag("help", "again");
    EXPECT_EQ(parser.Parse("corvane", {}, 80), Failed("duplicate long flag --help"));
  }
  {
    Parser parser;
    parser.Flag("one", "").Short('x');
    parser.Flag("two", "").Short('x');
    EXPECT_EQ(parser.Parse("corvane", {}, 80), Failed("duplicate short flag -x"));
  }
}

TEST(Parse, BadDefaultIsReportedAsTheValueParserReportsIt) {
  Parser parser;
  Duration interval{};
  parser.Flag("interval", "").Default("soon").DurationVar(&interval);
  // No argument gives the interval, so the default has to be read and fails. In the next parse 2s
  // takes its place and the bad default does no harm.
  EXPECT_EQ(parser.Parse("corvane", {}, 80), Failed(R"(time: invalid duration "soon")"));
  EXPECT_EQ(parser.Parse("corvane", {"--interval=2s"}, 80), ParseOutcome{});
  EXPECT_EQ(interval, std::chrono::seconds(2));
}

}  // namespace
}  // namespace corvane::flags
