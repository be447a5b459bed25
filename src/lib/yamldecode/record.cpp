/*
 * Builds up the list of bindings that a decode later follows. The Add methods append a Field
 * holding the key and, for a plain field, a pointer to the caller's variable, which is neither
 * read nor written here. The pointer's type picks the variant alternative, and with it the kind of
 * YAML value accepted. Fields keep the order of the calls, and the methods return the record
 * itself so that calls can be chained.
 */
#include "lib/yamldecode/record.hpp"

#include <utility>

namespace corvane::yamldecode {

Record::Record(std::string type_name) : type_name_(std::move(type_name)) {}
// The bindings point to variables outside the record, so they stay valid when the record moves.
Record::Record(Record&&) noexcept = default;
Record& Record::operator=(Record&&) noexcept = default;
Record::~Record() = default;

Record& Record::AddText(std::string key, std::string& field) {
  fields_.push_back({std::move(key), &field, {}});
  return *this;
}

Record& Record::AddInt(std::string key, std::int64_t& field) {
  fields_.push_back({std::move(key), &field, {}});
  return *this;
}

Record& Record::AddBool(std::string key, bool& field, std::string path) {
  fields_.push_back({std::move(key), &field, std::move(path)});
  return *this;
}

Record& Record::AddDuration(std::string key, Duration& field) {
  fields_.push_back({std::move(key), &field, {}});
  return *this;
}

Record& Record::AddTextList(std::string key, std::vector<std::string>& field) {
  fields_.push_back({std::move(key), &field, {}});
  return *this;
}

Record& Record::AddTextMap(std::string key, std::map<std::string, std::string>& field) {
  fields_.push_back({std::move(key), &field, {}});
  return *this;
}

Record& Record::Strict() {
  strict_ = true;
  return *this;
}

Record& Record::MarkPresence(bool& present) {
  presence_ = &present;
  return *this;
}

// A Field is part of a Record, so the nested one is held on the heap. The methods return an lvalue
// and Record cannot be copied, so a record built in a chain has to be passed through std::move.
Record& Record::AddRecord(std::string key, Record record) {
  fields_.push_back({std::move(key), std::make_unique<Record>(std::move(record)), {}});
  return *this;
}

Record& Record::AddChoices(std::string key, std::optional<std::vector<std::string>>& field,
                           std::vector<std::string> allowed, std::string path) {
  fields_.push_back({std::move(key), Choices{&field, std::move(allowed)}, std::move(path)});
  return *this;
}

Record& Record::AddMapList(std::string key, std::vector<std::map<std::string, std::string>>& field,
                           std::vector<std::string> allowed, std::string path) {
  fields_.push_back({std::move(key), MapList{&field, std::move(allowed)}, std::move(path)});
  return *this;
}

Record& Record::AddChoice(std::string key, std::string& field, std::vector<std::string> allowed, std::string path) {
  fields_.push_back({std::move(key), Choice{&field, std::move(allowed)}, std::move(path)});
  return *this;
}

}  // namespace corvane::yamldecode
