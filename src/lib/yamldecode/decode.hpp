#pragma once
// Typed decoding of a YAML document onto records that already hold their defaults.
//
//   std::string address = "127.0.0.1";
//   std::int64_t port = 8080;
//   yamldecode::Record record("server.Config");
//   record.AddText("address", address).AddInt("port", port);
//   if (MaybeError err = yamldecode::Decode("port: 9100\n", record)) { ... }
//
// Rules: the document and every nested record must be mappings; keys match exactly and unknown ones are
// ignored; a key given twice takes its later value; YAML 1.1 merge keys ("<<") fill keys the mapping
// lacks, earlier sources first; null, "~" or an empty value empties a field, or every field of a nested
// record, and a document that is such a value alone empties the whole record.
//
// Errors: a syntax error reads "yaml: line N: <problem>"; values of the wrong type are all collected into
// "yaml: unmarshal errors:\n  line N: cannot unmarshal !!TYPE `VALUE` into TARGET" (one per line, joined by
// "\n  "; a mapping or sequence shows no value), in reading order.

#include <cstddef>
#include <string_view>

#include "common/error.hpp"
#include "lib/yamldecode/record.hpp"

namespace corvane::yamldecode {

// The longest text decoded; longer ones are refused. The parser's memory can grow to a few hundred times
// the size of a hostile text (a long line of unclosed brackets), so this bounds it; no configuration comes
// near the limit.
inline constexpr std::size_t kMaxInputSize = std::size_t{1} << 20;

// The error of a stream that holds no further document.
inline constexpr std::string_view kEndOfInput = "EOF";

// Decodes the first document of `text` onto `record`, all or nothing: on error no field changes. A text
// without any document (empty, blank lines, comments) changes nothing and is no error; a text longer than
// kMaxInputSize is the error "yaml: input larger than 1048576 bytes".
MaybeError Decode(std::string_view text, const Record& record);

// As Decode, but a text without any document is the error kEndOfInput, as a stream decoder reports it.
MaybeError DecodeDocument(std::string_view text, const Record& record);

}  // namespace corvane::yamldecode
