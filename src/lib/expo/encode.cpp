/*
 * Writes gathered families in the Prometheus text format or as io.prometheus.client protobuf
 * messages, appending to the caller's string. Encode picks the writer: plain text goes to
 * EncodeText, while the protobuf writers loop over the families with a single message that Fill
 * rewrites each time. MediaType gives the matching Content-Type, so a new Format needs a case in
 * both switches.
 */
#include "lib/expo/encode.hpp"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include "lib/expo/text.hpp"
#include "metrics.pb.h"

namespace corvane::expo {
namespace {

namespace pb = io::prometheus::client;

pb::MetricType ProtoKind(Kind kind) {
  switch (kind) {
    case Kind::kCounter: return pb::COUNTER;
    case Kind::kGauge: return pb::GAUGE;
    // Untyped shares the final return with a value outside the enumerators, so the function
    // returns on every path.
    case Kind::kUntyped: break;
  }
  return pb::UNTYPED;
}

// Fills `message`, reusing what it holds from the previous family: Clear keeps the allocated
// repeated elements, which saves most allocations on large families.
void Fill(const Family& family, pb::MetricFamily& message) {
  message.Clear();
  message.set_name(family.desc->name());
  message.set_help(family.desc->help());
  message.set_type(ProtoKind(family.kind));
  message.mutable_metric()->Reserve(static_cast<int>(family.samples.size()));
  for (const auto& sample : family.samples) {
    auto& metric = *message.add_metric();
    const auto& desc = sample.desc();
    // label_order() holds positions into the parallel name and value lists, sorted by label name:
    // for names zone, host it is 1, 0, so host is written first.
    for (const auto i : desc.label_order()) {
      auto& pair = *metric.add_label();
      pair.set_name(desc.label_names()[i]);
      pair.set_value(sample.label_values()[i]);
    }
    // Gathering drops samples whose kind differs from their family's, so the member set here
    // agrees with the type set above.
    switch (sample.kind()) {
      case Kind::kCounter: metric.mutable_counter()->set_value(sample.value()); break;
      case Kind::kGauge: metric.mutable_gauge()->set_value(sample.value()); break;
      case Kind::kUntyped: metric.mutable_untyped()->set_value(sample.value()); break;
    }
  }
}

// Messages live on an arena: building one allocates a message per sample and per label, which the arena
// turns into pointer bumps.
void EncodeDelimited(std::span<const Family> families, std::string& out) {
  // The stream appends to the string, so whatever `out` already holds stays in front.
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::Arena arena;
  // The arena owns the message: it must not be deleted by hand, and it goes away with `arena` on
  // return.
  auto& message = *google::protobuf::Arena::CreateMessage<pb::MetricFamily>(&arena);
  for (const auto& family : families) {
    Fill(family, message);
    google::protobuf::util::SerializeDelimitedToZeroCopyStream(message, &stream);
  }
}

// Each message is followed by a line feed; in single-line mode the printer's trailing blank goes first.
void EncodeProtoText(std::span<const Family> families, bool single_line, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(single_line);
  google::protobuf::Arena arena;
  auto& message = *google::protobuf::Arena::CreateMessage<pb::MetricFamily>(&arena);
  std::string text;
  for (const auto& family : families) {
    Fill(family, message);
    // PrintToString replaces what `text` held, so each family is printed there first and then
    // appended to `out`.
    printer.PrintToString(message, &text);
    if (single_line && !text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    // Multi-line output already ends in a line feed, so there this one leaves an empty line after
    // each message.
    out += '\n';
  }
}

}  // namespace

std::string_view MediaType(Format format) {
  switch (format) {
    case Format::kText: break;
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

void Encode(Format format, std::span<const Family> families, std::string& out) {
  switch (format) {
    case Format::kText: EncodeText(families, out); return;
    case Format::kProtoDelimited: EncodeDelimited(families, out); return;
    case Format::kProtoText: EncodeProtoText(families, false, out); return;
    case Format::kProtoCompactText: EncodeProtoText(families, true, out); return;
  }
}

}  // namespace corvane::expo
