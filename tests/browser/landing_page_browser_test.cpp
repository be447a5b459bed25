// Headless Chromium loads the landing page from the real binary: the DOM it builds, and a screenshot
// under the build tree for a person to look at.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "browser/png.hpp"
#include "support/corvane.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

struct BrowserRun {
  std::optional<int> status;  // nullopt: it hung and was killed
  std::string out;
  std::string err;
};

// Runs headless Chromium on `url` in a fresh profile. A browser that hangs is killed by its pid when the
// Process goes out of scope.
BrowserRun RunChromium(const std::vector<std::string>& args, const std::string& url) {
  TempDir profile;
  std::vector<std::string> all{"--headless",
                               "--no-sandbox",
                               "--disable-gpu",
                               "--no-first-run",
                               "--disable-background-networking",
                               "--disable-component-update",
                               "--disable-sync",
                               "--disable-quic",
                               "--user-data-dir=" + profile.path().string()};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  Process chromium(kChromium, Process::Options{all, {}, {}});
  auto status = chromium.Wait(120s);
  return {status, chromium.Stdout(), chromium.Stderr()};
}

std::string RootUrl(const Corvane& corvane) { return "http://127.0.0.1:" + std::to_string(corvane.port()) + "/"; }

class LandingPageInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) {
      GTEST_SKIP() << kChromium << " is missing: install Debian's chromium package (scripts/install-deps)";
    }
  }
};

TEST_F(LandingPageInBrowser, RenderedDomShowsNameLinkAndVersion) {
  Corvane corvane;
  auto run = RunChromium({"--dump-dom"}, RootUrl(corvane));
  ASSERT_EQ(run.status, 0) << "chromium failed or hung:\n" << run.err;

  const auto& dom = run.out;
  EXPECT_THAT(dom, HasSubstr("<title>corvane</title>")) << dom;
  EXPECT_THAT(dom, HasSubstr("<h1>corvane</h1>"));
  EXPECT_THAT(dom, HasSubstr(R"(<link rel="icon" type="image/x-icon" href="/favicon.ico">)"));
  EXPECT_THAT(dom, HasSubstr(R"(<a href="/metrics">Metrics</a>)"));
  EXPECT_EQ(dom.find("<a ", dom.find("<a ") + 1), std::string::npos) << "the metrics link is the only one";
  EXPECT_THAT(dom, HasSubstr(R"(<p class="version">Version: )" CORVANE_VERSION "</p>"));
}

TEST_F(LandingPageInBrowser, ScreenshotShowsWhiteTextOnTheGradient) {
  const std::filesystem::path shot = std::filesystem::path(CORVANE_BUILD_DIR) / "browser" / "landing.png";
  std::filesystem::create_directories(shot.parent_path());
  std::filesystem::remove(shot);
  Corvane corvane;
  auto run = RunChromium({"--screenshot=" + shot.string(), "--window-size=1024,768"}, RootUrl(corvane));
  ASSERT_EQ(run.status, 0) << "chromium failed or hung:\n" << run.err;
  ASSERT_TRUE(std::filesystem::exists(shot)) << run.err;

  auto image = DecodePng(ReadFile(shot));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width(), 1024U);
  EXPECT_EQ(image->height(), 768U);

  // Both colours of the animated gradient are strong blues, whatever its phase.
  for (auto [x, y] : {std::pair{2U, 2U}, std::pair{1021U, 2U}, std::pair{2U, 765U}, std::pair{1021U, 765U}}) {
    const auto p = image->At(x, y);
    EXPECT_TRUE(p.b >= 200 && p.b > p.r + 20 && p.b > p.g + 20)
        << "corner (" << x << ", " << y << ") is not the gradient: rgb(" << int{p.r} << ", " << int{p.g} << ", "
        << int{p.b} << ")";
  }
  // Only text is pure white: the heading, the link and the version line put many such pixels on screen.
  std::size_t white = 0;
  for (std::uint32_t y = 0; y < image->height(); ++y) {
    for (std::uint32_t x = 0; x < image->width(); ++x) {
      const auto p = image->At(x, y);
      if (p.r >= 245 && p.g >= 245 && p.b >= 245) ++white;
    }
  }
  EXPECT_GT(white, 2000U) << "no white text on the page; look at " << shot;
}

}  // namespace
}  // namespace corvane::testing
