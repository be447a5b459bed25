/*
 * Renders the landing page and compares the resulting HTML as text. The LandingPage tests go
 * through NewLandingPage by way of MustRender and look at the whole body, at the list and what
 * follows it, or at the stylesheet. The RenderTemplate tests call the template engine under detail
 * directly, with small templates, and pin down both its output and the exact wording of its
 * errors.
 */
#include "server/landpage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::server {
namespace {

// The page as the service renders it: its name and version, one link to the metrics path, the
// built-in stylesheet.
constexpr std::string_view kServicePage = R"(<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" type="image/x-icon" href="/favicon.ico">
    <title>corvane</title>
    <style>
        body {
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
        }
    </style>
</head>
<body>
    <h1>corvane</h1>
    <ul>
        <li><a href="/metrics">Metrics</a></li>
    </ul>
    <p class="version">Version: )" CORVANE_VERSION R"(</p>
</body>
</html>
)";

// Returns the body, or an empty string after recording a failure, so the calling test carries on
// and its own comparison fails too. An ASSERT macro cannot be used here because it returns without
// a value. The error is read only when the expectation fails, as the streamed message is not
// evaluated otherwise.
std::string MustRender(LandingPageConfig config) {
  auto page = NewLandingPage(std::move(config));
  EXPECT_TRUE(page.ok()) << page.error().message();
  return page.ok() ? page->Body() : std::string();
}

// The part of a page from the opening of its list to the end.
std::string ListAndAfter(const std::string& body) { return body.substr(body.find("    <ul>")); }

// No CSS is given, so the built-in stylesheet has to appear. The comparison covers every byte,
// including indentation and the final newline, so any edit to the template or stylesheet must be
// made in kServicePage as well.
TEST(LandingPage, RendersTheServicePageExactly) {
  EXPECT_EQ(MustRender({.Name = "corvane", .Links = {{"/metrics", "Metrics"}}, .Version = CORVANE_VERSION}),
            kServicePage);
  EXPECT_EQ(LandingPage::kContentType, "text/html; charset=UTF-8");
}

TEST(LandingPage, ListsEveryLinkInOrderWithValuesUnchanged) {
  struct Case {
    std::string name;
    std::vector<LandingPageLinks> links;
    std::string expected;
  };
  // Links keep the order of the vector, and with none the list element stays, just empty. The last
  // case has quotes, an ampersand and tags in both address and text, and expects them in the
  // output exactly as they went in.
  const std::vector<Case> cases = {
      {"no links", {}, "    <ul>\n    </ul>\n"},
      {"two links",
       {{"/metrics", "Metrics"}, {"/debug", "Debug"}},
       "    <ul>\n"
       "        <li><a href=\"/metrics\">Metrics</a></li>\n"
       "        <li><a href=\"/debug\">Debug</a></li>\n"
       "    </ul>\n"},
      {"markup characters",
       {{"/m?a=1&b=\"2\"", "<b>M&amp;</b>"}},
       "    <ul>\n"
       "        <li><a href=\"/m?a=1&b=\"2\"\"><b>M&amp;</b></a></li>\n"
       "    </ul>\n"},
  };
  for (const auto& c : cases) {
    const auto body = MustRender({.Name = "x", .Links = c.links, .Version = "v<2>&"});
    // Comparing from the list to the end of the page shows that nothing extra stands between the
    // last link and the version line. ListAndAfter searches for the indented tag, which the
    // built-in stylesheet does not contain; if a page had no list, substr would throw instead of
    // returning a wrong part.
    EXPECT_EQ(ListAndAfter(body), c.expected + "    <p class=\"version\">Version: v<2>&</p>\n</body>\n</html>\n")
        << c.name;
  }
}

TEST(LandingPage, GivenStylesheetReplacesTheBuiltInOne) {
  const auto body = MustRender({.CSS = "h1 { color: red; }", .Name = "n", .Version = "v"});
  // The given text goes between the style tags as it is, without added indentation, and the
  // closing tag starts on its own line.
  EXPECT_NE(body.find("    <style>\nh1 { color: red; }\n    </style>\n"), std::string::npos) << body;
  // The built-in stylesheet has several @keyframes rules and the given one has none, so finding
  // one would mean that both had been written.
  EXPECT_EQ(body.find("@keyframes"), std::string::npos) << body;
}

TEST(RenderTemplate, SubstitutesFieldsAndCopiesOtherText) {
  // Every field has a different value, so a mix-up between fields shows in the output.
  const LandingPageConfig page{.CSS = "c", .Name = "n", .Links = {{"a1", "t1"}, {"a2", "t2"}}, .Version = "v"};
  struct Case {
    std::string text;
    std::string expected;
  };
  // Closing braces with no opening pair are plain text, and spaces inside an action are ignored.
  // In the range case the square brackets stand outside the body and appear once, while the body
  // runs for each link: (a1 t1), then (a2 t2). A body with nothing in it writes nothing, however
  // many links there are.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain } { }} text", "plain } { }} text"},
      {"{{.CSS}}{{ .Name }}{{.Version}}", "cnv"},
      {"[{{range .Links}}({{.Address}} {{.Text}}){{end}}]", "[(a1 t1)(a2 t2)]"},
      {"{{range .Links}}{{end}}", ""},
  };
  for (const auto& c : cases) {
    const auto out = detail::RenderTemplate(c.text, page);
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().message();
    EXPECT_EQ(out.value(), c.expected) << c.text;
  }
}

// Faults are found while parsing, so a range body is checked even when there are no links.
TEST(RenderTemplate, RefusesMalformedTemplates) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Which fields are known depends on the place: .Address is refused outside a range and .Name
  // inside one, and the message for the latter says so. A range may not hold another range, and an
  // action left open is reported differently from a range left open.
  const std::vector<Case> cases = {
      {"<p>{{.Name", "template: landingPage: unclosed action"},
      {"{{end}}", "template: landingPage: unexpected {{end}}"},
      {"{{range .Links}}<li>", "template: landingPage: unclosed {{range .Links}}"},
      {"{{range .Links}}{{range .Links}}{{end}}{{end}}", "template: landingPage: nested {{range .Links}}"},
      {"{{.Title}}", "template: landingPage: unknown field .Title"},
      {"{{.Address}}", "template: landingPage: unknown field .Address"},
      {"{{range .Links}}{{.Name}}{{end}}", "template: landingPage: unknown field .Name in {{range .Links}}"},
      {"{{range .Names}}{{end}}", "template: landingPage: unknown action {{range .Names}}"},
      {"{{}}", "template: landingPage: unknown action {{}}"},
  };
  for (const auto& c : cases) {
    const auto out = detail::RenderTemplate(c.text, LandingPageConfig{});
    // Stops the test if a template is accepted, because the next line reads an error that would
    // not be there.
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvane::server
