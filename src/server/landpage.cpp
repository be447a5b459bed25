/*
 * Turns a small template language into the landing page's HTML in two passes. Parse walks the text
 * once and builds a tree of nodes, with each field name already resolved to a member pointer;
 * Render then walks the tree and appends to one output string. Template errors therefore arise in
 * the first pass, before any output exists. NewLandingPage supplies a stylesheet if none is given,
 * runs both passes over the fixed template and wraps the result. Text nodes are views into the
 * template, so its characters must outlive the tree.
 */
#include "server/landpage.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/text.hpp"

namespace corvane::server {
namespace {

// The range body starts with the line break after its opening action, so each link brings its own
// line; with no links the list is simply empty.
constexpr std::string_view kPageTemplate = R"(<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" type="image/x-icon" href="/favicon.ico">
    <title>{{.Name}}</title>
    <style>
{{.CSS}}
    </style>
</head>
<body>
    <h1>{{.Name}}</h1>
    <ul>{{range .Links}}
        <li><a href="{{.Address}}">{{.Text}}</a></li>{{end}}
    </ul>
    <p class="version">Version: {{.Version}}</p>
</body>
</html>
)";

// The hover effects set `translate` and `scale` rather than `transform`: the running animations own
// `transform`, and an animated property overrides any declaration of the same property, hover included.
constexpr std::string_view kBuiltInStyle = R"(        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: white;
            text-align: center;
            display: flex;
            flex-direction: column;
            justify-content: center;
            align-items: center;
            min-height: 100vh;
            margin: 0;
            padding: 0;
            background: linear-gradient(45deg, #6e7dff, #00b5e2);
            animation: gradientShift 8s ease-in-out infinite alternate;
        }

        h1 {
            font-size: 4.5em;
            font-weight: bold;
            color: white;
            margin: 20px 0;
            text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.3);
            animation: bounce 3s ease-in-out infinite;
        }

        ul {
            list-style-type: none;
            padding: 0;
            margin: 50px 0;
            display: flex;
            flex-direction: column;
            align-items: center;
        }

        ul li {
            width: 80%;
            max-width: 600px;
            background: rgba(255, 255, 255, 0.15);
            border-radius: 20px;
            padding: 25px;
            margin: 15px 0;
            font-size: 1.6em;
            backdrop-filter: blur(10px);
            cursor: pointer;
            animation: float 5s ease-in-out infinite alternate;
        }

        ul li:hover {
            translate: 0 -5px;
            scale: 1.05;
            box-shadow: 0 10px 20px rgba(0, 0, 0, 0.2);
        }

        a {
            color: white;
            font-weight: bold;
            font-size: 1.5em;
            padding: 12px 25px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.15);
            display: inline-block;
            animation: pulse 3s ease-in-out infinite;
        }

        a:hover {
            background: rgba(255, 255, 255, 0.25);
            scale: 1.1;
        }

        p {
            font-size: 1.5em;
            color: #e0e0e0;
            max-width: 800px;
            margin-top: 20px;
            text-align: center;
        }

        p.version {
            font-size: 1.3em;
            color: #f0f0f0;
            margin-top: 50px;
        }

        @keyframes gradientShift {
            0% { background: linear-gradient(45deg, #6e7dff, #00b5e2); }
            100% { background: linear-gradient(45deg, #00b5e2, #6e7dff); }
        }

        @keyframes bounce {
            0%, 100% { transform: translateY(0); }
            50% { transform: translateY(-10px); }
        }

        @keyframes float {
            0% { transform: translateY(0); }
            100% { transform: translateY(-10px); }
        }

        @keyframes pulse {
            0%, 100% { transform: scale(1); }
            50% { transform: scale(1.05); }
        }

        @media (max-width: 768px) {
            h1 {
                font-size: 3.5em;
            }

            ul li {
                width: 90%;
                font-size: 1.4em;
            }
        })";

constexpr std::string_view kTemplateName = "landingPage";

using PageField = std::string LandingPageConfig::*;
using LinkField = std::string LandingPageLinks::*;

// Names stand without the leading dot. Keep the array size equal to the number of entries: a spare
// slot would hold an empty name with a null member pointer, which the action "{{.}}" would match.
constexpr std::array<std::pair<std::string_view, PageField>, 3> kPageFields{{
    {"CSS", &LandingPageConfig::CSS},
    {"Name", &LandingPageConfig::Name},
    {"Version", &LandingPageConfig::Version},
}};
constexpr std::array<std::pair<std::string_view, LinkField>, 2> kLinkFields{{
    {"Address", &LandingPageLinks::Address},
    {"Text", &LandingPageLinks::Text},
}};

// One piece of a parsed template. Fields are resolved while parsing, so rendering cannot fail.
struct Node {
  // The kind decides which one of the members below is meaningful; the others keep their defaults.
  enum class Kind { kText, kPageField, kLinkField, kLinks };

  Kind kind;
  std::string_view text = {};      // kText
  PageField page_field = nullptr;  // kPageField
  LinkField link_field = nullptr;  // kLinkField: a field of the link a kLinks body is repeated for
  // A vector of the still incomplete Node is allowed as a member since C++17.
  std::vector<Node> body = {};     // kLinks: repeated once per link
};

Error TemplateError(std::string_view fault) { return Error(fmt::format("template: {}: {}", kTemplateName, fault)); }

// Returns a pointer into the constexpr table, so it stays valid for the whole program; null means
// the name is unknown.
template <typename Field, std::size_t N>
const Field* FindField(const std::array<std::pair<std::string_view, Field>, N>& fields, std::string_view name) {
  for (const auto& [field_name, field] : fields) {
    if (field_name == name) {
      return &field;
    }
  }
  return nullptr;
}

// Turns one action, the text between "{{" and "}}", into a field node for the scope it stands in.
Result<Node> FieldNode(std::string_view action, bool in_links) {
  // The emptiness test has to come first, as front() on an empty view is undefined; the action
  // "{{}}" arrives here empty.
  if (action.empty() || action.front() != '.') {
    // fmt reads a doubled brace as a literal one, so the action "foo" is reported as "unknown
    // action {{foo}}".
    return TemplateError(fmt::format("unknown action {{{{{}}}}}", action));
  }
  const auto name = action.substr(1);
  // The scopes do not fall back on each other: "{{.Name}}" inside a range is an error, and so is
  // "{{.Text}}" outside one.
  if (in_links) {
    if (const auto* field = FindField(kLinkFields, name)) {
      return Node{.kind = Node::Kind::kLinkField, .link_field = *field};
    }
    return TemplateError(fmt::format("unknown field {} in {{{{range .Links}}}}", action));
  }
  if (const auto* field = FindField(kPageFields, name)) {
    return Node{.kind = Node::Kind::kPageField, .page_field = *field};
  }
  return TemplateError(fmt::format("unknown field {}", action));
}

// Parses `rest` up to its end, or inside a range up to the "{{end}}" that closes it, consuming what it
// parsed.
Result<std::vector<Node>> Parse(std::string_view& rest, bool in_links) {
  // `rest` is taken by reference because the position reached is part of the result: after a
  // nested call the outer loop goes on right behind the "{{end}}".
  std::vector<Node> nodes;
  while (true) {
    const auto open = rest.find("{{");
    // With no further action `open` is npos and substr takes the whole remainder; the second test
    // avoids an empty node at the end. "a{{.Name}}b" gives text "a", a field, then text "b".
    if (open != 0 && !rest.empty()) {
      nodes.push_back(Node{.kind = Node::Kind::kText, .text = rest.substr(0, open)});
    }
    if (open == std::string_view::npos) {
      if (in_links) {
        return TemplateError("unclosed {{range .Links}}");
      }
      return nodes;
    }
    // Offsets count from the start of `rest`. For "{{.Name}}" open is 0 and close is 7, so the
    // action is the 5 characters from offset 2, and 9 are removed.
    const auto close = rest.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return TemplateError("unclosed action");
    }
    const auto action = Trim(rest.substr(open + 2, close - open - 2));
    // This shrinks only the view; text nodes made earlier still point at the same characters.
    rest.remove_prefix(close + 2);

    if (action == "end") {
      if (!in_links) {
        return TemplateError("unexpected {{end}}");
      }
      return nodes;
    }
    // Only this exact spelling opens a range; with two spaces between the words the action ends up
    // in FieldNode and is refused as unknown.
    if (action == "range .Links") {
      if (in_links) {
        return TemplateError("nested {{range .Links}}");
      }
      // Ranges cannot nest, so the recursion is at most one level deep.
      auto body = Parse(rest, true);
      if (!body) {
        return body.error();
      }
      nodes.push_back(Node{.kind = Node::Kind::kLinks, .body = std::move(body).value()});
      continue;
    }
    auto field = FieldNode(action, in_links);
    if (!field) {
      return field.error();
    }
    nodes.push_back(std::move(field).value());
  }
}

// `link` is null outside a range. That is enough because Parse creates kLinkField nodes only
// inside a range body, and such a body is rendered only with a link at hand.
void Render(const std::vector<Node>& nodes, const LandingPageConfig& page, const LandingPageLinks* link,
            std::string& out) {
  for (const auto& node : nodes) {
    switch (node.kind) {
      case Node::Kind::kText: out += node.text; break;
      case Node::Kind::kPageField: out += page.*node.page_field; break;
      case Node::Kind::kLinkField: out += link->*node.link_field; break;
      case Node::Kind::kLinks:
        for (const auto& each : page.Links) {
          Render(node.body, page, &each, out);
        }
        break;
    }
  }
}

}  // namespace

namespace detail {

// `text` is this function's own copy of the view, so consuming it leaves the caller's unchanged.
// At the top level Parse succeeds only at the end of the text, so no remainder needs checking.
Result<std::string> RenderTemplate(std::string_view text, const LandingPageConfig& page) {
  auto nodes = Parse(text, false);
  if (!nodes) {
    return nodes.error();
  }
  std::string out;
  Render(nodes.value(), page, nullptr, out);
  return out;
}

}  // namespace detail

// The configuration is taken by value so that the default stylesheet can be filled in without
// touching the caller's copy.
Result<LandingPage> NewLandingPage(LandingPageConfig config) {
  if (config.CSS.empty()) {
    config.CSS = kBuiltInStyle;
  }
  auto body = detail::RenderTemplate(kPageTemplate, config);
  if (!body) {
    return body.error();
  }
  return LandingPage(std::move(body).value());
}

}  // namespace corvane::server
