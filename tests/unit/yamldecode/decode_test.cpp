/*
 * Checks the YAML decoder through Decode and DecodeDocument: the values that fields take, the
 * exact error texts, and that a failed decode leaves its target unchanged. Each target struct has
 * a function that binds its members to a Record, and the decoder writes through that Record into
 * the struct, which must therefore outlive the decode. Small helpers bind, decode and turn the
 * outcome into a string that is empty on success. The later tests use the same scheme for strict
 * records, lists, maps and fields limited to a set of words.
 */
#include "lib/yamldecode/decode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::yamldecode {
namespace {

using namespace std::chrono_literals;

// Neither default is empty or zero, so a test can tell a member that was left alone from one that
// a null emptied.
struct Inner {
  std::string name = "inner";
  std::int64_t count = 7;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// The defaults differ from what null gives, which is "", 0, false and 0s. The defaulted equality
// covers the nested record too, so one comparison with Sample{} catches a partial write anywhere.
struct Sample {
  std::string text = "default";
  std::int64_t number = 42;
  bool flag = true;
  Duration age = 5s;
  Inner inner;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The Record refers to the members of `s`, so `s` has to stay alive and in place until decoding is
// done. "inner" must remain the last field added, because the presence test reaches it through
// fields().back(). The type names given here reappear in the error texts.
Record Bind(Sample& s) {
  Record inner("test.Inner");
  inner.AddText("name", s.inner.name).AddInt("count", s.inner.count);
  Record record("test.Sample");
  record.AddText("text", s.text)
      .AddInt("number", s.number)
      .AddBool("flag", s.flag)
      .AddDuration("age", s.age)
      .AddRecord("inner", std::move(inner));
  return record;
}

// Decodes `yaml` onto a default Sample; returns the error text, empty on success.
std::string DecodeSample(std::string_view yaml, Sample& out) {
  // The reset lets a test pass the same Sample to several calls without values leaking from one to
  // the next. It also discards anything a test set beforehand; tests that need another starting
  // value call Decode directly.
  out = Sample{};
  MaybeError err = Decode(yaml, Bind(out));
  return err ? err->message() : "";
}

// Adds the heading and the indent for the first line only. An expectation with several errors has
// to carry the two-space indent of its later lines itself.
std::string Unmarshal(std::string_view line) { return "yaml: unmarshal errors:\n  " + std::string(line); }

template <typename T>
struct Case {
  std::string yaml;
  T want;
};

// Decodes "KEY: VALUE" for each case and compares the field that `member` selects.
template <typename T>
void ExpectFieldValues(std::string_view key, std::initializer_list<Case<T>> cases, T Sample::*member) {
  // Nothing ties `key` to `member`, so the caller must make both mean the same field. Each case
  // starts from a fresh Sample, and no expected value equals that field's default, so a value that
  // was not applied cannot pass.
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(DecodeSample(fmt::format("{}: {}", key, c.yaml), s), "") << c.yaml;
    EXPECT_EQ(s.*member, c.want) << c.yaml;
  }
}

// Fractions are cut toward zero: -3.9 gives -3, not -4, and .5 gives 0. A leading zero means
// octal, so 017 is 15. Null in any spelling gives 0 and not the default 42, and both ends of the
// 64-bit range are accepted.
TEST(DecodeScalars, IntegerFieldTakesIntegersAndTruncatedFloats) {
  ExpectFieldValues<std::int64_t>("number",
                                  {
                                      {"8080", 8080},
                                      {"8080.9", 8080},
                                      {"-3.9", -3},
                                      {"0x1F", 31},
                                      {"0o17", 15},
                                      {"017", 15},
                                      {"0b101", 5},
                                      {"1_000", 1000},
                                      {"+12", 12},
                                      {"1e3", 1000},
                                      {".5", 0},
                                      {"", 0},
                                      {"~", 0},
                                      {"null", 0},
                                      {"!!float 3", 3},
                                      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                  },
                                  &Sample::number);
}

TEST(DecodeScalars, TruthFieldTakesYaml11Words) {
  std::vector<Case<bool>> cases;
  for (const char* word : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    cases.push_back({word, true});
  }
  for (const char* word : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF", "~", ""}) {
    cases.push_back({word, false});
  }
  for (const auto& c : cases) {
    Sample s;
    // The flag starts at the opposite of the expected value, because a bool that was never written
    // would otherwise pass half of the cases. Decode is called directly since DecodeSample would
    // reset the flag to true.
    s.flag = !c.want;
    ASSERT_FALSE(Decode("flag: " + c.yaml, Bind(s))) << c.yaml;
    EXPECT_EQ(s.flag, c.want) << c.yaml;
  }
}

// A bare number counts nanoseconds: 604800000000000 is 168 hours, and 5 is 5ns. A fraction of a
// nanosecond is dropped, so 1.9 gives 1ns. Text with units may be signed, fractional or quoted.
TEST(DecodeScalars, DurationFieldTakesNanosecondsFloatsAndDurationText) {
  ExpectFieldValues<Duration>("age",
                              {
                                  {"604800000000000", 168h},
                                  {"168h", 168h},
                                  {"1h30m", 90min},
                                  {"\"2s\"", 2s},
                                  {"-1.5s", -1500ms},
                                  {"5", 5ns},
                                  {"1.9", 1ns},
                                  {"1e3", 1us},
                                  {"0", 0ns},
                                  {"", 0ns},
                              },
                              &Sample::age);
}

// A text field keeps the spelling and not the value: 0x1F and 1.50 stay as they are. Quotes are
// removed but still matter, as 'null' is the word while a plain ~ gives empty text. An unknown tag
// such as !custom is accepted here, although an integer field refuses it.
TEST(DecodeScalars, TextFieldTakesAnyScalarAsWritten) {
  ExpectFieldValues<std::string>("text",
                                 {
                                     {"10", "10"},
                                     {"0", "0"},
                                     {"true", "true"},
                                     {"0x1F", "0x1F"},
                                     {"1.50", "1.50"},
                                     {"\"quoted\"", "quoted"},
                                     {"'null'", "null"},
                                     {"~", ""},
                                     {"", ""},
                                     {"!!str 12", "12"},
                                     {"!custom x", "x"},
                                     {"|\n  block\n", "block\n"},
                                     {"a b  c", "a b  c"},
                                 },
                                 &Sample::text);
}

TEST(DecodeErrors, WrongTypesNameTheYamlTypeValueAndTarget) {
  const Case<std::string> cases[] = {
      {"number: \"8080\"", "line 1: cannot unmarshal !!str `8080` into int"},
      {"number: abc", "line 1: cannot unmarshal !!str `abc` into int"},
      {"number: true", "line 1: cannot unmarshal !!bool `true` into int"},
      {"number: 1e20", "line 1: cannot unmarshal !!float `1e20` into int"},
      {"number: .nan", "line 1: cannot unmarshal !!float `.nan` into int"},
      {"number: -.inf", "line 1: cannot unmarshal !!float `-.inf` into int"},
      {"number: 9223372036854775808", "line 1: cannot unmarshal !!int `9223372...` into int"},
      {"number: !custom 5", "line 1: cannot unmarshal !custom `5` into int"},
      {"number: [1]", "line 1: cannot unmarshal !!seq into int"},
      {"number:\n  a: 1", "line 2: cannot unmarshal !!map into int"},
      {"flag: 1", "line 1: cannot unmarshal !!int `1` into bool"},
      {"flag: \"true\"", "line 1: cannot unmarshal !!str `true` into bool"},
      {"flag: maybe", "line 1: cannot unmarshal !!str `maybe` into bool"},
      {"age: forever", "line 1: cannot unmarshal !!str `forever` into time.Duration"},
      {"age: true", "line 1: cannot unmarshal !!bool `true` into time.Duration"},
      {"text: [a, b]", "line 1: cannot unmarshal !!seq into string"},
      {"text: {a: b}", "line 1: cannot unmarshal !!map into string"},
      {"inner: 5", "line 1: cannot unmarshal !!int `5` into test.Inner"},
      {"inner: [x]", "line 1: cannot unmarshal !!seq into test.Inner"},
      {"hello", "line 1: cannot unmarshal !!str `hello` into test.Sample"},
      {"\n- a", "line 2: cannot unmarshal !!seq into test.Sample"},
      {"number: !!int abc", "line 1: cannot decode !!str `abc` as a !!int"},
      {"flag: !!bool 1", "line 1: cannot decode !!int `1` as a !!bool"},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(DecodeSample(c.yaml, s), Unmarshal(c.want)) << c.yaml;
    EXPECT_EQ(s, Sample{}) << c.yaml;
  }
}

// Length is counted in characters, not bytes. Ten are shown whole, and from eleven on the first
// seven are kept with "..." after them: abcdefghijk becomes abcdefg... The ten umlauts take 20
// bytes in UTF-8 and still appear in full.
TEST(DecodeErrors, ValuesOfElevenCharactersOrMoreAreShortened) {
  const Case<std::string> cases[] = {
      {"abcdefghij", "`abcdefghij`"},
      {"abcdefghijk", "`abcdefg...`"},
      {"\"äöüäöüäöüä\"", "`äöüäöüäöüä`"},
      {"\"äöüäöüäöüäö\"", "`äöüäöüä...`"},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(DecodeSample("number: " + c.yaml, s), Unmarshal("line 1: cannot unmarshal !!str " + c.want + " into int"))
        << c.yaml;
  }
}

TEST(DecodeErrors, AllTypeErrorsAreCollectedInReadingOrderAndNothingIsApplied) {
  Sample s;
  const std::string yaml = R"(text: changed
flag: maybe
inner:
  count: many
number: abc
age: 1s
)";
  EXPECT_EQ(DecodeSample(yaml, s), R"(yaml: unmarshal errors:
  line 2: cannot unmarshal !!str `maybe` into bool
  line 4: cannot unmarshal !!str `many` into int
  line 5: cannot unmarshal !!str `abc` into int)");
  EXPECT_EQ(s, Sample{});
}

// These errors come alone, without the heading that Unmarshal adds. The leading "text: changed"
// would show in the Sample if values were applied before the whole document had been parsed. The
// last two inputs contain themselves through an alias, which would send a naive walk round
// forever.
TEST(DecodeErrors, SyntaxErrorsStopBeforeAnyValueIsApplied) {
  const Case<std::string> cases[] = {
      {"text: changed\na: [1\nb: 2", "yaml: line 3: end of sequence flow not found"},
      {"text: changed\na: b: c", "yaml: line 2: illegal map value"},
      {"text: changed\nnumber: *missing", "yaml: line 2: the referenced anchor is not defined"},
      {"&a {<<: *a}", "yaml: line 1: anchor 'a' value contains itself"},
      {"text: &s [1, *s]", "yaml: line 1: anchor 's' value contains itself"},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(DecodeSample(c.yaml, s), c.want) << c.yaml;
    EXPECT_EQ(s, Sample{}) << c.yaml;
  }
}

TEST(DecodeErrors, DeepNestingIsAnErrorNotACrash) {
  std::string block_sequences;
  // Each dash is indented one column more than the one above, so every line opens another sequence
  // inside the last. The result is 1200 levels deep in 721800 bytes, below the input limit, so the
  // depth check has to be what refuses it.
  for (std::size_t depth = 0; depth < 1200; ++depth) block_sequences += std::string(depth, ' ') + "-\n";
  for (const std::string& yaml : {std::string(100000, '['), "text: " + std::string(50000, '{'), block_sequences}) {
    Sample s;
    // Only the phrase is compared, as the three inputs need not stop at the same position.
    EXPECT_NE(DecodeSample(yaml, s).find("nested too deeply"), std::string::npos);
  }
}

TEST(DecodeErrors, TextsLargerThanTheLimitAreRefused) {
  Sample s;
  std::string text = "number: 1\n#";
  // The padding extends the trailing comment, so the text has exactly the permitted size and still
  // means "number: 1". One byte more is refused.
  text.resize(kMaxInputSize, 'x');
  EXPECT_EQ(DecodeSample(text, s), "");
  EXPECT_EQ(s.number, 1);
  text += 'x';
  EXPECT_EQ(DecodeSample(text, s), "yaml: input larger than 1048576 bytes");
  // DecodeSample has reset the Sample, so the default 42 and not the earlier 1 shows that nothing
  // was applied.
  EXPECT_EQ(s, Sample{});
}

TEST(DecodeRecords, AbsentKeysKeepDefaultsAndNullEmptiesFieldsOrWholeRecords) {
  Sample s;
  ASSERT_EQ(DecodeSample("number: 9100", s), "");
  Sample want;
  want.number = 9100;
  EXPECT_EQ(s, want);

  // A partial mapping changes just the keys it has: the name keeps its default while the count
  // becomes 3.
  ASSERT_EQ(DecodeSample("inner: {count: 3}", s), "");
  EXPECT_EQ(s.inner, (Inner{"inner", 3}));

  for (const char* empty : {"inner:", "inner: ~", "inner: null", "inner: !!null ''"}) {
    ASSERT_EQ(DecodeSample(empty, s), "") << empty;
    want = Sample{};
    // A null record is not the same as a default one. Its fields become "" and 0 and not "inner"
    // and 7, while the fields around it keep their defaults.
    want.inner = Inner{"", 0};
    EXPECT_EQ(s, want) << empty;
  }

  // A bare "---" opens a document whose content is null, so every field is emptied, those of the
  // nested record included. Text without any document is different and changes nothing.
  for (const char* document : {"~", "---", "--- null", "null\n# trailing"}) {
    ASSERT_EQ(DecodeSample(document, s), "") << document;
    EXPECT_EQ(s, (Sample{"", 0, false, 0s, Inner{"", 0}})) << document;
  }
}

TEST(DecodeRecords, KeysMatchExactlyLaterDuplicatesWinAndUnknownKeysAreIgnored) {
  Sample s;
  // `Number` differs in case and is ignored like the other unknown keys, whatever their values
  // contain. Even a key that is itself a sequence does no harm. Of the two `number` keys the last
  // one counts, so the result is 5.
  ASSERT_EQ(DecodeSample(R"(
number: 1
Number: 2
"text": quoted-key
listen: 1.2.3.4
? [complex, key]
: 3
nested: {deep: [1, 2, {x: y}]}
number: 5
flag: no
)",
                         s),
            "");
  EXPECT_EQ(s.number, 5);
  EXPECT_EQ(s.text, "quoted-key");
  EXPECT_FALSE(s.flag);
}

// Only the value that wins is held against the field's type, so the earlier `abc` leaves no error
// behind.
TEST(DecodeRecords, AnEarlierBadDuplicateIsOverriddenByTheLaterValue) {
  Sample s;
  EXPECT_EQ(DecodeSample("number: abc\nnumber: 3", s), "");
  EXPECT_EQ(s.number, 3);
}

// Covers anchors on mappings, scalars and nested records, and the order of precedence among merge
// sources.
TEST(DecodeRecords, AliasesAndMergeKeys) {
  Sample s;
  ASSERT_EQ(DecodeSample(R"(
defaults: &defaults
  number: 5
  text: from-defaults
  inner: &inner {name: shared}
other: &other {number: 6, flag: off}
text: own
<<: [*defaults, *other]
age: &age 2s
)",
                         s),
            "");
  EXPECT_EQ(s.text, "own");  // the mapping's own key beats a merged one
  EXPECT_EQ(s.number, 5);    // the first merge source beats later ones
  EXPECT_FALSE(s.flag);      // keys only a later source has still come through
  EXPECT_EQ(s.inner.name, "shared");
  EXPECT_EQ(s.age, 2s);

  // Two merge keys in one mapping add up, unlike ordinary duplicates where the last wins. The
  // first source supplies count 1, and the second can only fill in the missing name.
  ASSERT_EQ(DecodeSample("x: &n 9\nnumber: *n\ninner:\n  <<: {count: 1}\n  <<: {count: 2, name: m}", s), "");
  EXPECT_EQ(s.number, 9);
  EXPECT_EQ(s.inner, (Inner{"m", 1}));

  EXPECT_EQ(DecodeSample("<<: 1\nnumber: 3", s),
            Unmarshal("line 1: map merge requires map or sequence of maps as the value"));
  // One element that is not a mapping spoils the whole list, even though the first element alone
  // could be merged.
  EXPECT_EQ(DecodeSample("<<: [{number: 1}, x]", s),
            Unmarshal("line 1: map merge requires map or sequence of maps as the value"));
  // The 42 checked next is the default, since DecodeSample starts afresh. It proves that the
  // quoted key merged nothing.
  ASSERT_EQ(DecodeSample("'<<': {number: 1}", s), "");  // quoted: an ordinary key
  EXPECT_EQ(s.number, 42);
}

TEST(DecodeRecords, RepeatedMergesDoNotMultiplyTheWork) {
  // Each level merges the previous one twice: walked naively, 2^40 visits.
  std::string yaml = "l0: &l0 {number: 1}\n";
  // Level i refers to level i - 1 twice, and the doubled braces are literal ones for fmt. The text
  // stays at some forty short lines while the number of paths to l0 doubles at each level. No time
  // limit is asserted, so multiplied work would show as a test that does not finish.
  for (int i = 1; i <= 40; ++i) {
    yaml += fmt::format("l{0}: &l{0} {{<<: [*l{1}, *l{1}]}}\n", i, i - 1);
  }
  yaml += "<<: [*l40, *l40]\n";
  Sample s;
  ASSERT_EQ(DecodeSample(yaml, s), "");
  EXPECT_EQ(s.number, 1);
}

// The third document is malformed and still causes no error, so what follows the first document
// cannot make the decode fail.
TEST(DecodeDocuments, OnlyTheFirstDocumentIsRead) {
  Sample s;
  ASSERT_EQ(DecodeSample("number: 1\n---\nnumber: 2\n---\n[unclosed", s), "");
  EXPECT_EQ(s.number, 1);
}

TEST(DecodeDocuments, TextWithoutDocumentChangesNothingOrIsEndOfInput) {
  for (const char* text : {"", "\n\n", "# only a comment\n  # and another\n", "   "}) {
    Sample s;
    // The value 1 is neither the default 42 nor the 0 that a null document would give, so both a
    // reset and an emptying would be noticed.
    s.number = 1;
    EXPECT_FALSE(Decode(text, Bind(s))) << text;
    EXPECT_EQ(s.number, 1);
    // The two entry points differ only here in these tests: without a document Decode succeeds and
    // leaves the target alone, while DecodeDocument reports EOF. A caller that requires a document
    // needs the latter.
    MaybeError err = DecodeDocument(text, Bind(s));
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err->message(), "EOF");
    EXPECT_EQ(s.number, 1);
  }
  Sample s;
  EXPECT_FALSE(DecodeDocument("number: 3", Bind(s)));
  EXPECT_EQ(s.number, 3);
}

}  // namespace
}  // namespace corvane::yamldecode

namespace corvane::yamldecode {
namespace {

// The list and the map start with an entry, so the tests can tell replacing from adding and
// emptying from leaving alone.
struct Collections {
  std::vector<std::string> names{"default"};
  std::map<std::string, std::string> labels{{"kept", "no"}};
  std::string text = "default";
};

// A strict record with a list, a map and a lenient nested record.
Record BindCollections(Collections& c, std::string& nested_text) {
  Record nested("test.Nested");
  nested.AddText("text", nested_text);
  Record record("test.Collections");
  record.AddTextList("names", c.names).AddTextMap("labels", c.labels).AddText("text", c.text);
  // Strict() applies to the outer record only; `nested` was handed over without it.
  record.AddRecord("nested", std::move(nested)).Strict();
  return record;
}

// Unlike DecodeSample this does not reset `c`, so a caller that reuses it starts from what the
// previous call left. The nested text just needs a place to go and is thrown away.
std::string DecodeCollections(std::string_view yaml, Collections& c) {
  std::string nested;
  MaybeError err = Decode(yaml, BindCollections(c, nested));
  return err ? err->message() : "";
}

TEST(DecodeCollections, ListsAndMapsTakeScalarsAndNullEmptiesThem) {
  Collections c;
  // Elements are kept as text: 1 gives "1", `on` gives "on" and not a truth value, and null gives
  // "". A list or map from the document replaces the old content, so the default entry "kept" is
  // gone afterwards.
  EXPECT_EQ(DecodeCollections("names: [a, 1, 'b c', ~]\nlabels: {x: 1, y: on, z: }\n", c), "");
  EXPECT_EQ(c.names, (std::vector<std::string>{"a", "1", "b c", ""}));
  EXPECT_EQ(c.labels, (std::map<std::string, std::string>{{"x", "1"}, {"y", "on"}, {"z", ""}}));

  Collections empty;
  EXPECT_EQ(DecodeCollections("names:\nlabels: ~\n", empty), "");
  EXPECT_TRUE(empty.names.empty());
  EXPECT_TRUE(empty.labels.empty());
}

// A wrong container is reported with the type of the whole field, such as []string, and a wrong
// element with the element type, string.
TEST(DecodeCollections, WrongShapesAreTypeErrors) {
  const struct {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"names: a", "line 1: cannot unmarshal !!str `a` into []string"},
      {"names: {a: b}", "line 1: cannot unmarshal !!map into []string"},
      {"names: [[a]]", "line 1: cannot unmarshal !!seq into string"},
      {"labels: [a]", "line 1: cannot unmarshal !!seq into map[string]string"},
      {"labels: 3", "line 1: cannot unmarshal !!int `3` into map[string]string"},
      {"labels: {a: {b: c}}", "line 1: cannot unmarshal !!map into string"},
  };
  for (const auto& c : cases) {
    Collections got;
    EXPECT_EQ(DecodeCollections(c.yaml, got), Unmarshal(c.want)) << c.yaml;
    EXPECT_EQ(got.names, std::vector<std::string>{"default"}) << c.yaml;
  }
}

TEST(DecodeCollections, StrictRecordsRefuseUnknownAndRepeatedKeys) {
  Collections c;
  EXPECT_EQ(DecodeCollections("text: a\nnmes: [x]\ntext: b\nlabels: {a: 1, a: 2}\n", c),
            "yaml: unmarshal errors:\n"
            "  line 2: field nmes not found in type test.Collections\n"
            "  line 3: key \"text\" already set in map\n"
            "  line 4: key \"a\" already set in map");
  EXPECT_EQ(c.text, "default");
  // Strictness is the record's own: the nested record still ignores what it does not know.
  EXPECT_EQ(DecodeCollections("nested: {text: a, other: b}\n", c), "");
}

TEST(DecodeRecords, PresenceIsMarkedForAnyValueOfTheKey) {
  for (const auto& [yaml, want] : std::vector<std::pair<std::string, bool>>{
           {"inner:\n", true}, {"inner: {}\n", true}, {"inner: {name: x}\n", true}, {"text: x\n", false}}) {
    Sample s;
    bool present = false;
    Record record = Bind(s);
    // Bind adds "inner" last, so back() is its field. std::get throws if that field ever stops
    // being a record, which happens when Bind gains a scalar after it. The flag has to outlive the
    // decode, which sets it.
    std::get<std::unique_ptr<Record>>(record.fields().back().target)->MarkPresence(present);
    EXPECT_EQ(Decode(yaml, record), std::nullopt) << yaml;
    // Presence means that the key appears, even with a null or an empty mapping. It cannot be read
    // from the values, as `inner: {}` leaves them at their defaults.
    EXPECT_EQ(present, want) << yaml;
  }
}

// The optional keeps three states apart: null is nullopt, [] is an empty list, and otherwise there
// are words. The default is deliberately outside the permitted set, so no document can produce it.
struct Choices {
  std::optional<std::vector<std::string>> words{{"default"}};
  bool flag = false;
};

Record BindChoices(Choices& c) {
  Record record("test.Choices");
  // The last argument is the name that errors use for the field. With it a bool field reports
  // paint.flag (bool) and not just bool.
  record.AddChoices("words", c.words, {"red", "green", "blue"}, "paint.words").AddBool("flag", c.flag, "paint.flag");
  return record;
}

// The order and the repeats of the list are kept: [blue, red, blue] yields three entries. An
// absent key leaves the default in place.
TEST(DecodeChoices, TakesListedWordsAndTellsNullFromEmpty) {
  const struct {
    std::string yaml;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"flag: on\n", std::vector<std::string>{"default"}},
      {"words:\n", std::nullopt},
      {"words: ~\n", std::nullopt},
      {"words: []\n", std::vector<std::string>{}},
      {"words: [blue, red, blue]\n", std::vector<std::string>{"blue", "red", "blue"}},
      {"words:\n  - 'green'\n", std::vector<std::string>{"green"}},
  };
  for (const auto& c : cases) {
    Choices got;
    EXPECT_EQ(Decode(c.yaml, BindChoices(got)), std::nullopt) << c.yaml;
    EXPECT_EQ(got.words, c.want) << c.yaml;
  }
  // A null document reaches the field in the same way as a null value and clears it.
  Choices cleared;
  EXPECT_EQ(Decode("~", BindChoices(cleared)), std::nullopt);
  EXPECT_EQ(cleared.words, std::nullopt);
}

// Words must match in case, so Green is refused, and null inside the list counts as an unknown
// empty word, although null in place of the list is allowed. Checking goes on after the first bad
// element, so one list can yield three errors, and the valid `red` is not stored.
TEST(DecodeChoices, ErrorsNameTheFieldAndTheAllowedWords) {
  const struct {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"words: red", "line 1: cannot unmarshal !!str `red` into paint.words (a list of: red, green, blue)"},
      {"words: {red: 1}", "line 1: cannot unmarshal !!map into paint.words (a list of: red, green, blue)"},
      {"words: [red, Green, [blue], ~]",
       "line 1: unknown value `Green` in paint.words; allowed: red, green, blue\n"
       "  line 1: cannot unmarshal !!seq into paint.words (a list of: red, green, blue)\n"
       "  line 1: unknown value `` in paint.words; allowed: red, green, blue"},
      {"flag: maybe", "line 1: cannot unmarshal !!str `maybe` into paint.flag (bool)"},
  };
  for (const auto& c : cases) {
    Choices got;
    MaybeError err = Decode(c.yaml, BindChoices(got));
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(err->message(), Unmarshal(c.want)) << c.yaml;
    EXPECT_EQ(got.words, std::vector<std::string>{"default"}) << c.yaml;
  }
}

struct Side {
  std::string side = "left";
};

Record BindSide(Side& s) {
  Record record("test.Side");
  // The order of the words matters: null selects the first, here "left".
  record.AddChoice("side", s.side, {"left", "right"}, "paint.side");
  return record;
}

// One word of a set: a listed word, null for the first (the default), an absent key keeps the value, and
// errors name the field and the words.
TEST(DecodeChoice, TakesOneListedWordOrNullForTheDefault) {
  const struct {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"other: 1\n", "right"}, {"side: left\n", "left"}, {"side: 'left'\n", "left"},
      {"side: ~\n", "left"},   {"side:\n", "left"},
  };
  for (const auto& c : cases) {
    // Starting from "right" makes each change to "left" visible and shows that an absent key keeps
    // the current value and does not fall back to the first word.
    Side got{"right"};
    EXPECT_EQ(Decode(c.yaml, BindSide(got)), std::nullopt) << c.yaml;
    EXPECT_EQ(got.side, c.want) << c.yaml;
  }
  Side cleared{"right"};
  EXPECT_EQ(Decode("~", BindSide(cleared)), std::nullopt);
  EXPECT_EQ(cleared.side, "left");

  const struct {
    std::string yaml;
    std::string want;
  } errors[] = {
      {"side: Right", "line 1: unknown value `Right` in paint.side; allowed: left, right"},
      {"side: 1", "line 1: unknown value `1` in paint.side; allowed: left, right"},
      {"side: [left]", "line 1: cannot unmarshal !!seq into paint.side (one of: left, right)"},
      {"side: {left: 1}", "line 1: cannot unmarshal !!map into paint.side (one of: left, right)"},
  };
  for (const auto& c : errors) {
    Side got;
    MaybeError err = Decode(c.yaml, BindSide(got));
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(err->message(), Unmarshal(c.want)) << c.yaml;
    // A refused value does not disturb the field, which still holds its default.
    EXPECT_EQ(got.side, "left") << c.yaml;
  }
}

}  // namespace
}  // namespace corvane::yamldecode
