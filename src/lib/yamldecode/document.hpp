#pragma once
// The node tree of one YAML document, built from the parser's events. Internal to yamldecode.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace corvane::yamldecode::detail {

enum class NodeKind { kNull, kScalar, kMapping, kSequence };

// One node. An alias is not a node of its own: its parent holds the anchored node once more, so the
// tree is a graph without cycles (an alias inside its own anchor is rejected while parsing).
struct Node {
  NodeKind kind = NodeKind::kNull;
  std::size_t order = 0;              // position in the document, to report errors in reading order
  int line = 0;                       // one-based
  std::string tag;                    // "?" for a plain scalar, "!" for a quoted or block one, else the full tag
  std::string value;                  // the scalar's text
  std::vector<const Node*> children;  // a mapping's keys and values in turn, or a sequence's items
};

// Owns the nodes of one document; moving it keeps every node in place.
class Document {
 public:
  [[nodiscard]] const Node& Root() const { return *nodes_.front(); }
  // Adds a node with the next position in the document and returns it for filling in.
  Node& NewNode(NodeKind kind, int line);

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Parses the first document of `text`; empty when the text holds none (nothing, blanks, comments).
// Syntax errors read "yaml: line N: <problem>"; later documents are not read.
Result<std::optional<Document>> ParseFirstDocument(std::string_view text);

}  // namespace corvane::yamldecode::detail
