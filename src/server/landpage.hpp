#pragma once
// The landing page served at "/": the exporter's name, its links and its version, rendered once at
// set-up and served as stored bytes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace corvane::server {

// One link of the page: its target, used unchanged, and its visible text.
struct LandingPageLinks {
  std::string Address{};
  std::string Text{};
};

// What the page shows. Values are inserted unescaped: they come from the build and the operator.
struct LandingPageConfig {
  std::string CSS{};                      // the page's stylesheet; empty selects the built-in one
  std::string Name{};                     // title and main heading
  std::vector<LandingPageLinks> Links{};  // one list entry each, in this order
  std::string Version{};                  // shown at the bottom
};

// A rendered landing page; immutable, so any number of requests may read it at once.
class LandingPage {
 public:
  // The Content-Type the page is served with.
  static constexpr std::string_view kContentType = "text/html; charset=UTF-8";

  // The finished HTML document.
  [[nodiscard]] const std::string& Body() const noexcept { return body_; }

 private:
  friend Result<LandingPage> NewLandingPage(LandingPageConfig config);
  explicit LandingPage(std::string body) : body_(std::move(body)) {}

  std::string body_;
};

// Renders the page from the fixed page template; an error only if the template cannot be rendered.
Result<LandingPage> NewLandingPage(LandingPageConfig config);

namespace detail {

// Renders a page template: "{{.CSS}}", "{{.Name}}", "{{.Version}}", and "{{range .Links}}...{{end}}"
// whose body is repeated per link with "{{.Address}}" and "{{.Text}}". Other text is copied as is.
// Errors name the template and the fault, e.g. "template: landingPage: unclosed action".
Result<std::string> RenderTemplate(std::string_view text, const LandingPageConfig& page);

}  // namespace detail
}  // namespace corvane::server
