/*
 * Turns YAML text into a tree of nodes by listening to yaml-cpp's parser events.
 * ParseFirstDocument runs the parser once with a TreeBuilder, which makes a node for a null,
 * scalar or collection event and hangs it under the innermost collection still open. An alias adds
 * a further pointer to the anchored node, so nodes can be shared. The Document owns the nodes; the
 * links between them are raw pointers. Parser exceptions and the builder's own BuildError are
 * turned into Error values in ParseFirstDocument.
 */
#include "lib/yamldecode/document.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <sstream>
#include <unordered_map>
#include <utility>

namespace corvane::yamldecode::detail {
namespace {

// A problem found while building the tree, reported like the parser's own.
struct BuildError {
  YAML::Mark mark;
  std::string message;
};

// Builds the node tree from the parser's events of one document.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(Document& document) : document_(document) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Add(NodeKind::kNull, mark, anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override { Attach(Anchored(mark, anchor)); }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node& node = Add(NodeKind::kScalar, mark, anchor);
    node.tag = tag;
    node.value = value;
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(NodeKind::kSequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(NodeKind::kMapping, mark, tag, anchor);
  }
  void OnMapEnd() override { Close(); }

  // Comes right before the event of the node that carries the anchor.
  void OnAnchor(const YAML::Mark&, const std::string& name) override { anchor_name_ = name; }

 private:
  struct Anchor {
    const Node* node;
    std::string name;
    bool open;  // the anchored collection is still being read
  };

  // Attaches the node before its tag and value are filled in; the parent holds a pointer, so it
  // sees what the caller writes later. In `{a: &x [1], b: *x}` the mapping gets four children, yet
  // only five nodes exist (the mapping, a, the sequence, 1, b), because the alias reuses the
  // sequence.
  Node& Add(NodeKind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    Node& node = document_.NewNode(kind, mark.line + 1);
    Attach(node);
    if (anchor != YAML::NullAnchor) {
      // Taking the name out leaves anchor_name_ empty for the next anchor. A scalar or null is
      // complete at once and so is not marked open.
      anchors_[anchor] =
          Anchor{&node, std::exchange(anchor_name_, {}), kind == NodeKind::kMapping || kind == NodeKind::kSequence};
    }
    return node;
  }

  void Attach(const Node& node) {
    // The root finds no open collection and gets no parent; Document::Root reaches it as the first
    // node created.
    if (!open_.empty()) open_.back().first->children.push_back(&node);
  }

  void Open(NodeKind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    Node& node = Add(kind, mark, anchor);
    node.tag = tag;
    // Pushed only after Add, or the collection would be attached to itself.
    open_.emplace_back(&node, anchor);
  }

  void Close() {
    if (open_.empty()) return;
    // A collection without an anchor carries NullAnchor, which Add does not store, so the lookup
    // finds nothing.
    if (auto found = anchors_.find(open_.back().second); found != anchors_.end()) found->second.open = false;
    open_.pop_back();
  }

  const Node& Anchored(const YAML::Mark& mark, YAML::anchor_t anchor) {
    auto found = anchors_.find(anchor);
    if (found == anchors_.end()) throw BuildError{mark, "unknown anchor referenced"};
    // A collection that holds itself would make every walk over the tree endless.
    if (found->second.open) {
      throw BuildError{mark, fmt::format("anchor '{}' value contains itself", found->second.name)};
    }
    return *found->second.node;
  }

  Document& document_;
  std::vector<std::pair<Node*, YAML::anchor_t>> open_;
  std::unordered_map<YAML::anchor_t, Anchor> anchors_;
  std::string anchor_name_;
};

Error SyntaxError(const YAML::Mark& mark, std::string_view message) {
  if (mark.is_null()) return Error(fmt::format("yaml: {}", message));
  return Error(fmt::format("yaml: line {}: {}", mark.line + 1, message));
}

}  // namespace

Node& Document::NewNode(NodeKind kind, int line) {
  auto node = std::make_unique<Node>();
  node->kind = kind;
  node->order = nodes_.size();
  node->line = line;
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

Result<std::optional<Document>> ParseFirstDocument(std::string_view text) {
  try {
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);
    Document document;
    TreeBuilder builder(document);
    if (!parser.HandleNextDocument(builder)) return std::optional<Document>();
    return std::optional<Document>(std::move(document));
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own text for this case ("bad file") says nothing useful.
    return SyntaxError(e.mark, "document nested too deeply");
  } catch (const YAML::Exception& e) {
    // DeepRecursion derives from this exception type, so its handler has to stand before this one.
    return SyntaxError(e.mark, e.msg);
  } catch (const BuildError& e) {
    return SyntaxError(e.mark, e.message);
  } catch (const std::exception& e) {
    return Error(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace corvane::yamldecode::detail
