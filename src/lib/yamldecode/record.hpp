#pragma once
// The target of a decode: a record whose fields already hold their defaults, bound by key.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/duration.hpp"

namespace corvane::yamldecode {

// A YAML mapping's view of a record: each field is bound by its key to a variable that already holds the
// field's default. The variables must outlive every decode that uses the record. Move-only.
class Record {
 public:
  // A list of words from a fixed set; none when the key is absent or null.
  struct Choices {
    std::optional<std::vector<std::string>>* field;
    std::vector<std::string> allowed;
  };
  // One word from a fixed set; null gives the first word, the default.
  struct Choice {
    std::string* field;
    std::vector<std::string> allowed;
  };

  // A list of mappings of texts, each holding only keys from a fixed set.
  struct MapList {
    std::vector<std::map<std::string, std::string>>* field;
    std::vector<std::string> allowed;
  };

  // One bound field; the target's type decides which YAML values it takes. `path`, when set, names the
  // field in its errors ("libvirt.nowait"), which otherwise name only the target's type.
  struct Field {
    std::string key;
    std::variant<std::string*, std::int64_t*, bool*, Duration*, std::vector<std::string>*,
                 std::map<std::string, std::string>*, std::unique_ptr<Record>, Choices, Choice, MapList>
        target;
    std::string path;
  };

  // `type_name` names the record in type errors ("cannot unmarshal !!str `x` into logger.Config").
  explicit Record(std::string type_name);
  Record(Record&&) noexcept;
  Record& operator=(Record&&) noexcept;
  ~Record();

  // Text ("string"): takes any scalar as it is written.
  Record& AddText(std::string key, std::string& field);
  // Integer ("int"): takes a YAML integer, or a floating-point number truncated toward zero.
  Record& AddInt(std::string key, std::int64_t& field);
  // Truth value ("bool"): takes the YAML 1.1 truth words (y, yes, true, on, n, no, false, off and their cases).
  // With a `path`, its type errors read "into PATH (bool)".
  Record& AddBool(std::string key, bool& field, std::string path = {});
  // Duration ("time.Duration"): takes integer nanoseconds, a truncated float, or duration text ("1h30m").
  Record& AddDuration(std::string key, Duration& field);
  // List of texts ("[]string"): takes a sequence of scalars, each as it is written.
  Record& AddTextList(std::string key, std::vector<std::string>& field);
  // Text to text ("map[string]string"): takes a mapping of scalars, which replaces the field's entries.
  Record& AddTextMap(std::string key, std::map<std::string, std::string>& field);
  // List of mappings ("[]map[string]string"): takes a sequence of mappings of scalars, or null for none. Each
  // mapping may hold only the keys `allowed`, each once; type errors read "into PATH (a list of mappings of: A, B)".
  Record& AddMapList(std::string key, std::vector<std::map<std::string, std::string>>& field,
                     std::vector<std::string> allowed, std::string path);
  // List of choices: takes a sequence of words, each one of `allowed` (repeats kept), or null for none.
  // Type errors read "into PATH (a list of: A, B, C)"; a word outside the set gives
  // "unknown value `X` in PATH; allowed: A, B, C".
  Record& AddChoices(std::string key, std::optional<std::vector<std::string>>& field, std::vector<std::string> allowed,
                     std::string path);
  // One choice: takes one word of `allowed`, or null for the first of them. Type errors read
  // "into PATH (one of: A, B)"; another word gives "unknown value `X` in PATH; allowed: A, B".
  Record& AddChoice(std::string key, std::string& field, std::vector<std::string> allowed, std::string path);
  // Nested record: takes a mapping, whose absent keys keep their values.
  Record& AddRecord(std::string key, Record record);
  // Makes a key the record does not know, or a key given twice, an error instead of being ignored or
  // taking the later value. Applies to this record only, not to the records nested in it.
  Record& Strict();
  // Sets `present` when the document gives the record's key, whatever its value (null and {} included).
  Record& MarkPresence(bool& present);

  [[nodiscard]] const std::string& type_name() const noexcept { return type_name_; }
  [[nodiscard]] const std::vector<Field>& fields() const noexcept { return fields_; }
  [[nodiscard]] bool strict() const noexcept { return strict_; }
  [[nodiscard]] bool* presence() const noexcept { return presence_; }

 private:
  std::string type_name_;
  std::vector<Field> fields_;
  bool strict_ = false;
  bool* presence_ = nullptr;
};

}  // namespace corvane::yamldecode
