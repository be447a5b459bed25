/*
 * Parses the first document of a text and walks its nodes onto the fields a Record describes. The
 * walk changes no field: each step queues an assignment in writes_ or adds a message to errors_,
 * and Finish then either returns the messages or runs the assignments. Scalar is the gate most
 * field decoders pass through; it reports mappings, sequences and rejected tags itself, so a
 * caller that gets nullopt just returns. Nested records go back through DecodeRecord, and a null
 * record goes to Clear. A Decoder serves one document, since its two lists are not emptied.
 */
#include "lib/yamldecode/decode.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/overloaded.hpp"
#include "lib/yamldecode/document.hpp"
#include "lib/yamldecode/scalar.hpp"

namespace corvane::yamldecode {
namespace {

using detail::Node;
using detail::NodeKind;
using detail::ScalarType;
using detail::ScalarValue;

// Truncates toward zero when the result fits 64 signed bits.
std::optional<std::int64_t> Truncate(double real) {
  constexpr double kLimit = 9223372036854775808.0;               // 2^63
  // The upper bound is strict because 2^63 itself does not fit, while -2^63 does. Casting a double
  // outside the range is undefined behaviour, so the test must come before the cast. 2.9 gives 2
  // and -2.9 gives -2.
  if (!(real >= -kLimit && real < kLimit)) return std::nullopt;  // also NaN
  return static_cast<std::int64_t>(std::trunc(real));
}

// Walks a document onto a record. Values are staged and written only when the whole document decoded.
class Decoder {
 public:
  void DecodeRecord(const Node& node, const Record& record) {
    if (node.kind == NodeKind::kMapping) return DecodeMapping(node, record);
    // A sequence ends here without a further message, as Scalar has already recorded one. A null
    // empties the record, and any other scalar is a type error against the record's type name.
    if (auto value = Scalar(node, record.type_name()); value) {
      if (value->type == ScalarType::kNull) return Clear(record);
      TypeError(node, *value, record.type_name());
    }
  }

  MaybeError Finish() {
    if (!errors_.empty()) {
      // Errors arrive in the order of the record's fields, not of the document, because
      // DecodeMapping loops over fields. Sorting by node order restores reading order, and the
      // stable sort keeps several errors of one node in the order they were raised.
      std::stable_sort(errors_.begin(), errors_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string text = "yaml: unmarshal errors:";
      for (const auto& error : errors_) text += "\n  " + error.second;
      return Error(std::move(text));
    }
    // Reached only without errors; this is the one place where the record's fields change.
    for (const auto& write : writes_) write();
    return std::nullopt;
  }

 private:
  void DecodeMapping(const Node& mapping, const Record& record) {
    // Runs on the raw mapping because Entries folds duplicates together and mixes in merged keys,
    // after which a repeated key could no longer be seen. Keys that come from merge sources are
    // not checked.
    if (record.strict()) CheckKeys(mapping, record);
    const auto entries = Entries(mapping);
    // Looping over fields rather than keys means that a field the document does not mention gets
    // no write and keeps its default, and that an unknown key is simply not looked up.
    for (const auto& field : record.fields()) {
      if (auto found = entries.find(field.key); found != entries.end()) DecodeField(*found->second, field, record);
    }
  }

  // A strict record's own keys: each one known to the record, and none given twice.
  void CheckKeys(const Node& mapping, const Record& record) {
    std::unordered_set<std::string_view> seen;
    // Children alternate key, value, key, value; the i + 1 bound keeps the value's index inside
    // the list.
    for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      const Node& key = *mapping.children[i];
      // "<<" is a merge key only when its tag is "?". With any other tag it is checked like an
      // ordinary key, and Entries makes the same distinction, so the two conditions must stay
      // alike.
      if (key.kind == NodeKind::kScalar && key.tag == "?" && key.value == "<<") continue;
      const bool known = std::any_of(record.fields().begin(), record.fields().end(),
                                     [&](const auto& field) { return field.key == key.value; });
      // An unknown key does not enter the set, so repeating it gives the unknown-field error each
      // time. A known key given three times gives two "already set" errors.
      if (!known) {
        Fail(key, fmt::format("field {} not found in type {}", key.value, record.type_name()));
      } else if (!seen.insert(key.value).second) {
        Fail(key, fmt::format("key \"{}\" already set in map", key.value));
      }
    }
  }

  // The mapping's keys with the values that count: its own (the later of two equal keys), then those of
  // its merge sources in order, depth first, each key taken from the first place that has it. A source
  // met twice adds nothing new, so it is skipped: that bounds the work on documents built to repeat merges.
  std::map<std::string_view, const Node*> Entries(const Node& top) {
    // The keys are views into the nodes' text, so the document must outlive this map.
    std::map<std::string_view, const Node*> entries;
    std::unordered_set<const Node*> visited;
    // Used as a stack. If top merges [A, B] and A merges C, B is pushed before A, then A is popped
    // and pushes C, so the order of visits is top, A, C, B.
    std::vector<const Node*> pending{&top};
    while (!pending.empty()) {
      const Node* mapping = pending.back();
      pending.pop_back();
      if (!visited.insert(mapping).second) continue;
      // Two maps because the two rules differ: within one mapping the later of equal keys wins by
      // assignment, while between mappings the earlier one wins by insert.
      std::map<std::string_view, const Node*> own;
      std::vector<const Node*> sources;
      for (std::size_t i = 0; i + 1 < mapping->children.size(); i += 2) {
        const Node& key = *mapping->children[i];
        const Node& value = *mapping->children[i + 1];
        if (key.kind == NodeKind::kScalar && key.tag == "?" && key.value == "<<") {
          AddMergeSources(value, sources);
        } else if (key.kind == NodeKind::kScalar || key.kind == NodeKind::kNull) {
          // A null key counts under its text; a key that is a mapping or sequence is passed over.
          own[key.value] = &value;
        }
      }
      entries.insert(own.begin(), own.end());  // keeps keys already taken from an earlier place
      // Pushed in reverse so that the first source is popped first and takes precedence over the
      // later ones.
      pending.insert(pending.end(), sources.rbegin(), sources.rend());
    }
    return entries;
  }

  void AddMergeSources(const Node& value, std::vector<const Node*>& sources) {
    if (value.kind == NodeKind::kMapping) return sources.push_back(&value);
    // A null merge value is an error too. In a sequence each bad item is reported and the good
    // ones are still collected; a sequence inside the sequence is not flattened.
    if (value.kind != NodeKind::kSequence) return MergeError(value);
    for (const Node* item : value.children) {
      if (item->kind == NodeKind::kMapping) {
        sources.push_back(item);
      } else {
        MergeError(*item);
      }
    }
  }

  void MergeError(const Node& node) { Fail(node, "map merge requires map or sequence of maps as the value"); }

  void DecodeField(const Node& node, const Record::Field& field, const Record& owner) {
    // A new kind of target in Record needs a case both here and in Clear.
    std::visit(Overloaded{
                   [&](std::string* text) { DecodeText(node, *text); },
                   [&](std::int64_t* integer) { DecodeInt(node, *integer); },
                   [&](bool* truth) { DecodeBool(node, *truth, field.path); },
                   [&](Duration* duration) { DecodeDuration(node, *duration); },
                   [&](std::vector<std::string>* list) { DecodeTextList(node, *list); },
                   [&](std::map<std::string, std::string>* map) { DecodeTextMap(node, *map, owner.strict()); },
                   [&](const std::unique_ptr<Record>& nested) {
                     // Staged whatever the value is, so a key with a null value marks the nested
                     // record present while DecodeRecord clears its fields.
                     if (bool* present = nested->presence()) Stage(*present, true);
                     DecodeRecord(node, *nested);
                   },
                   [&](const Record::Choices& choices) { DecodeChoices(node, choices, field.path); },
                   [&](const Record::Choice& choice) { DecodeChoice(node, choice, field.path); },
                   [&](const Record::MapList& list) { DecodeMapList(node, list, field.path); },
               },
               field.target);
  }

  void DecodeTextList(const Node& node, std::vector<std::string>& field) {
    constexpr std::string_view kTarget = "[]string";
    if (node.kind == NodeKind::kSequence) {
      std::vector<std::string> items;
      for (const Node* item : node.children) {
        // Items keep their text as written, so [1, true] becomes "1" and "true", and a null item
        // becomes an empty string.
        if (auto value = Scalar(*item, "string")) {
          items.push_back(value->type == ScalarType::kNull ? std::string() : item->value);
        }
      }
      // Staging a list that lacks its failed items does no harm, because a recorded error keeps
      // Finish from running any write.
      return Stage(field, std::move(items));
    }
    auto value = Scalar(node, kTarget);
    if (!value) return;
    if (value->type == ScalarType::kNull) return Stage(field, std::vector<std::string>());
    // A lone scalar is not turned into a list of one item.
    TypeError(node, *value, kTarget);
  }

  void DecodeTextMap(const Node& node, std::map<std::string, std::string>& field, bool strict) {
    constexpr std::string_view kTarget = "map[string]string";
    if (node.kind == NodeKind::kMapping) {
      std::map<std::string, std::string> entries;
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const Node& key = *node.children[i];
        const Node& item = *node.children[i + 1];
        if (key.kind != NodeKind::kScalar && key.kind != NodeKind::kNull) {
          Fail(key, fmt::format("cannot unmarshal !!{} into string", key.kind == NodeKind::kMapping ? "map" : "seq"));
          continue;
        }
        // Without strict, a repeated key falls through and its later value replaces the earlier
        // one.
        if (strict && entries.contains(key.value)) {
          Fail(key, fmt::format("key \"{}\" already set in map", key.value));
          continue;
        }
        if (auto value = Scalar(item, "string")) {
          entries[key.value] = value->type == ScalarType::kNull ? std::string() : item.value;
        }
      }
      return Stage(field, std::move(entries));
    }
    auto value = Scalar(node, kTarget);
    if (!value) return;
    if (value->type == ScalarType::kNull) return Stage(field, std::map<std::string, std::string>());
    TypeError(node, *value, kTarget);
  }

  void DecodeText(const Node& node, std::string& field) {
    // Resolved only to detect null and to report text its tag rejects. The field gets the text as
    // written, so 0x10 stays "0x10".
    auto value = Scalar(node, "string");
    if (!value) return;
    Stage(field, value->type == ScalarType::kNull ? std::string() : node.value);
  }

  void DecodeInt(const Node& node, std::int64_t& field) {
    constexpr std::string_view kTarget = "int";
    auto value = Scalar(node, kTarget);
    if (!value) return;
    // Null gives 0 and 2.7 gives 2. Strings, booleans and floats beyond 64 bits, such as 1e300, go
    // on to the type error.
    if (auto integer = Integer(*value)) return Stage(field, *integer);
    TypeError(node, *value, kTarget);
  }

  void DecodeBool(const Node& node, bool& field, const std::string& path) {
    // With the path "a.b" the message ends in "into a.b (bool)", naming the setting as well as the
    // type.
    const std::string target = path.empty() ? "bool" : path + " (bool)";
    auto value = Scalar(node, target);
    if (!value) return;
    if (value->type == ScalarType::kNull) return Stage(field, false);
    if (value->type == ScalarType::kBool) return Stage(field, value->boolean);
    TypeError(node, *value, target);
  }

  void DecodeChoices(const Node& node, const Record::Choices& choices, const std::string& path) {
    const std::string allowed = fmt::format("{}", fmt::join(choices.allowed, ", "));
    const std::string target = fmt::format("{} (a list of: {})", path, allowed);
    if (node.kind != NodeKind::kSequence) {
      auto value = Scalar(node, target);
      if (!value) return;
      // Null stages an empty optional, whereas an empty list [] passes the loop below and stages
      // an optional holding an empty vector, so the owner can tell the two apart.
      if (value->type == ScalarType::kNull) return Stage(*choices.field, std::optional<std::vector<std::string>>());
      return TypeError(node, *value, target);
    }
    std::vector<std::string> words;
    bool valid = true;
    for (const Node* item : node.children) {
      if (item->kind == NodeKind::kMapping || item->kind == NodeKind::kSequence) {
        valid = false;
        Scalar(*item, target);  // reports the mapping or sequence
        continue;
      }
      // Compares the raw text without resolving it, so an allowed word matches whatever type it
      // would otherwise have.
      const auto known = std::find(choices.allowed.begin(), choices.allowed.end(), item->value);
      // The null test is separate so that a null item is refused even if its text happens to equal
      // an allowed word.
      if (item->kind == NodeKind::kNull || known == choices.allowed.end()) {
        valid = false;
        Fail(*item, fmt::format("unknown value{} in {}; allowed: {}", detail::ShowValue(item->value), path, allowed));
        continue;
      }
      words.push_back(*known);
    }
    if (valid) Stage(*choices.field, std::optional<std::vector<std::string>>(std::move(words)));
  }

  void DecodeMapList(const Node& node, const Record::MapList& list, const std::string& path) {
    const std::string allowed = fmt::format("{}", fmt::join(list.allowed, ", "));
    const std::string target = fmt::format("{} (a list of mappings of: {})", path, allowed);
    if (node.kind != NodeKind::kSequence) {
      auto value = Scalar(node, target);
      if (!value) return;
      if (value->type == ScalarType::kNull)
        return Stage(*list.field, std::vector<std::map<std::string, std::string>>());
      return TypeError(node, *value, target);
    }
    std::vector<std::map<std::string, std::string>> items;
    // The error list is shared by the whole document, so only growth since this point tells of
    // faults in this list: 2 on entry and 3 at the end means that nothing is staged.
    const std::size_t errors = errors_.size();
    for (const Node* item : node.children) {
      if (item->kind != NodeKind::kMapping) {
        // A null item is refused as well: Scalar returns a value for it, which then becomes a type
        // error.
        if (auto value = Scalar(*item, target)) TypeError(*item, *value, target);
        continue;
      }
      // The reference stays valid for the inner loop, since items grows only at the next item.
      auto& entries = items.emplace_back();
      for (std::size_t i = 0; i + 1 < item->children.size(); i += 2) {
        const Node& key = *item->children[i];
        if (std::find(list.allowed.begin(), list.allowed.end(), key.value) == list.allowed.end()) {
          Fail(key, fmt::format("unknown key{} in {}; allowed: {}", detail::ShowValue(key.value), path, allowed));
        } else if (entries.contains(key.value)) {
          Fail(key, fmt::format("key \"{}\" already set in map", key.value));
        } else if (auto value = Scalar(*item->children[i + 1], "string")) {
          entries[key.value] = value->type == ScalarType::kNull ? std::string() : item->children[i + 1]->value;
        }
      }
    }
    if (errors_.size() == errors) Stage(*list.field, std::move(items));
  }

  void DecodeChoice(const Node& node, const Record::Choice& choice, const std::string& path) {
    const std::string allowed = fmt::format("{}", fmt::join(choice.allowed, ", "));
    auto value = Scalar(node, fmt::format("{} (one of: {})", path, allowed));
    if (!value) return;
    // Null selects the first allowed word, so the list of allowed words must not be empty.
    if (value->type == ScalarType::kNull) return Stage(*choice.field, choice.allowed.front());
    const auto known = std::find(choice.allowed.begin(), choice.allowed.end(), node.value);
    if (known == choice.allowed.end()) {
      return Fail(node,
                  fmt::format("unknown value{} in {}; allowed: {}", detail::ShowValue(node.value), path, allowed));
    }
    Stage(*choice.field, *known);
  }

  void DecodeDuration(const Node& node, Duration& field) {
    constexpr std::string_view kTarget = "time.Duration";
    auto value = Scalar(node, kTarget);
    if (!value) return;
    // Numbers are tried first and count in Duration's own unit, with null as zero. Only text is
    // then given to ParseDuration, and text it refuses ends in the same type error as a boolean,
    // without the parser's own message.
    if (auto integer = Integer(*value)) return Stage(field, Duration(*integer));
    if (value->type == ScalarType::kStr || value->type == ScalarType::kOther) {
      if (auto parsed = ParseDuration(node.value); parsed.ok()) return Stage(field, *parsed);
    }
    TypeError(node, *value, kTarget);
  }

  // The integer an integer field takes from a value: null is 0, a float is truncated.
  static std::optional<std::int64_t> Integer(const ScalarValue& value) {
    switch (value.type) {
      case ScalarType::kNull: return 0;
      case ScalarType::kInt: return value.integer;
      case ScalarType::kFloat: return Truncate(value.real);
      // Leaves the report to the caller, which may still accept the value in another form, as
      // DecodeDuration does with text.
      default: return std::nullopt;
    }
  }

  // The resolved scalar of a node that a scalar field or a record may take; a mapping or sequence, or a
  // text its explicit tag rejects, is reported here.
  std::optional<ScalarValue> Scalar(const Node& node, std::string_view target) {
    switch (node.kind) {
      case NodeKind::kNull: {
        // Built by hand because a null node skips ResolveScalar; the tag is what TypeError prints
        // where null is not accepted.
        ScalarValue null;
        null.type = ScalarType::kNull;
        null.tag = "!!null";
        return null;
      }
      case NodeKind::kMapping: Fail(node, fmt::format("cannot unmarshal !!map into {}", target)); return std::nullopt;
      case NodeKind::kSequence: Fail(node, fmt::format("cannot unmarshal !!seq into {}", target)); return std::nullopt;
      case NodeKind::kScalar: break;
    }
    auto value = detail::ResolveScalar(node.tag, node.value);
    if (!value.ok()) {
      // The resolver's message is used as it is, so it does not name the target.
      Fail(node, value.error().message());
      return std::nullopt;
    }
    return std::move(value).value();
  }

  void Clear(const Record& record) {
    // Resets to empty values, not to the defaults the record held: a port preset to 8080 becomes
    // 0, and a choice becomes its first allowed word. The resets are staged like other writes, so
    // an error elsewhere in the document cancels them.
    for (const auto& field : record.fields()) {
      std::visit(
          Overloaded{
              [&](std::string* text) { Stage(*text, std::string()); },
              [&](std::int64_t* integer) { Stage(*integer, std::int64_t{0}); },
              [&](bool* truth) { Stage(*truth, false); },
              [&](Duration* duration) { Stage(*duration, Duration{0}); },
              [&](std::vector<std::string>* list) { Stage(*list, std::vector<std::string>()); },
              [&](std::map<std::string, std::string>* map) { Stage(*map, std::map<std::string, std::string>()); },
              [&](const std::unique_ptr<Record>& nested) { Clear(*nested); },
              [&](const Record::Choices& choices) { Stage(*choices.field, std::optional<std::vector<std::string>>()); },
              [&](const Record::Choice& choice) { Stage(*choice.field, choice.allowed.front()); },
              [&](const Record::MapList& list) {
                Stage(*list.field, std::vector<std::map<std::string, std::string>>());
              },
          },
          field.target);
    }
  }

  // T is deduced from both arguments, which must agree exactly; hence spelled-out values such as
  // std::int64_t{0} at the calls.
  template <typename T>
  void Stage(T& field, T value) {
    // Holds the field by reference and the value by copy, so the field must stay alive and in
    // place until Finish has run.
    writes_.emplace_back([&field, value = std::move(value)] { field = value; });
  }

  void TypeError(const Node& node, const ScalarValue& value, std::string_view target) {
    Fail(node, fmt::format("cannot unmarshal {}{} into {}", value.tag, detail::ShowValue(node.value), target));
  }

  // Records and returns rather than throwing, so one pass collects the errors of the whole
  // document. The order is kept beside the text because the line number cannot rank two nodes on
  // the same line.
  void Fail(const Node& node, std::string_view message) {
    errors_.emplace_back(node.order, fmt::format("line {}: {}", node.line, message));
  }

  // Each node's position in the document with its finished message; the position serves only as
  // the sort key in Finish.
  std::vector<std::pair<std::size_t, std::string>> errors_;
  std::vector<std::function<void()>> writes_;
};

enum class EmptyInput { kAccept, kFail };

MaybeError DecodeFirst(std::string_view text, const Record& record, EmptyInput empty) {
  // Checked before parsing, so the parser's memory use stays bounded by the limit. A text of
  // exactly kMaxInputSize bytes is still accepted.
  if (text.size() > kMaxInputSize) return Error(fmt::format("yaml: input larger than {} bytes", kMaxInputSize));
  try {
    auto document = detail::ParseFirstDocument(text);
    if (!document.ok()) return document.error();
    // Two levels: the result tells whether parsing failed, the optional inside it whether there
    // was a document at all.
    if (!document->has_value()) {
      // Carries no "yaml: " prefix, so the message is exactly kEndOfInput.
      if (empty == EmptyInput::kFail) return Error(std::string(kEndOfInput));
      return std::nullopt;
    }
    Decoder decoder;
    decoder.DecodeRecord((*document)->Root(), record);
    return decoder.Finish();
  } catch (const std::exception& e) {
    // Turns exceptions from parsing or decoding, std::bad_alloc included, into the error value
    // callers expect.
    return Error(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace

MaybeError Decode(std::string_view text, const Record& record) {
  return DecodeFirst(text, record, EmptyInput::kAccept);
}

MaybeError DecodeDocument(std::string_view text, const Record& record) {
  return DecodeFirst(text, record, EmptyInput::kFail);
}

}  // namespace corvane::yamldecode
