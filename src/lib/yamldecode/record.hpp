#pragma once
// The target of a decode: a record whose fields already hold their defaults, bound by key.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/duration.hpp"

namespace corvane::yamldecode {

// A YAML mapping's view of a record: each field is bound by its key to a variable that already holds the
// field's default. The variables must outlive every decode that uses the record. Move-only.
class Record {
 public:
  // One bound field; the target's type decides which YAML values it takes.
  struct Field {
    std::string key;
    std::variant<std::string*, std::int64_t*, bool*, Duration*, std::unique_ptr<Record>> target;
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
  Record& AddBool(std::string key, bool& field);
  // Duration ("time.Duration"): takes integer nanoseconds, a truncated float, or duration text ("1h30m").
  Record& AddDuration(std::string key, Duration& field);
  // Nested record: takes a mapping, whose absent keys keep their values.
  Record& AddRecord(std::string key, Record record);

  [[nodiscard]] const std::string& type_name() const noexcept { return type_name_; }
  [[nodiscard]] const std::vector<Field>& fields() const noexcept { return fields_; }

 private:
  std::string type_name_;
  std::vector<Field> fields_;
};

}  // namespace corvane::yamldecode
