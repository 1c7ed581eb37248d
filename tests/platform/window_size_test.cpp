// Doubles become window ints only through the clamps; the opener's address rule; the headless
// answers of the display queries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/headless.hpp"
#include "platform/platform.hpp"
#include "platform/window_size.hpp"

namespace lumivane::platform {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(WindowSize, DimensionsAreRoundedAndClampedAndNaNTakesTheFallback) {
  struct Case {
    double value;
    int expected;
  };
  // Values are rounded to the nearest integer and kept in 1 to 32767: 1023.4 gives 1023, 1023.9
  // gives 1024, and 0.4 rounds to 0 and is raised to 1. 2147483648.0 is one past the largest
  // 32-bit int, so converting it before clamping would be undefined.
  const Case cases[] = {
      {1600, 1600}, {1023.9, 1024},   {1023.4, 1023}, {0.4, 1},         {0, 1},      {-5, 1},
      {-kInf, 1},   {1e12, 32767},    {kInf, 32767},  {32767.4, 32767}, {kNaN, 777}, {2147483648.0, 32767},
      {-1e300, 1},  {32766.6, 32767},
  };
  // No row but the NaN one expects 777, so a fallback used for an infinity or a negative value
  // would show.
  for (const Case& c : cases) EXPECT_EQ(window_dimension(c.value, 777), c.expected) << c.value;
  // A fallback out of range is clamped too.
  EXPECT_EQ(window_dimension(kNaN, 0), 1);
  EXPECT_EQ(window_dimension(kNaN, 1 << 30), 32767);
}

TEST(WindowSize, SizesStayInsideTheWorkArea) {
  const PixelSize fallback{800, 600};
  const PixelSize screen{1920, 1200};
  EXPECT_EQ(window_size(1600, 1000, fallback, screen), (PixelSize{1600, 1000}));
  EXPECT_EQ(window_size(1800, 1000, fallback, screen), (PixelSize{1800, 1000}));
  // Each side is handled alone: the width is cut to the screen's 1920 while the NaN height takes
  // 600 from the fallback.
  EXPECT_EQ(window_size(1e12, kNaN, fallback, screen), (PixelSize{1920, 600}));
  EXPECT_EQ(window_size(kNaN, 1e12, fallback, screen), (PixelSize{800, 1200}));
  // Without a work area only the general limit of 32767 applies.
  EXPECT_EQ(window_size(1e12, 1e12, fallback), (PixelSize{32767, 32767}));
  EXPECT_EQ(window_size(340, 400, fallback, PixelSize{0, 0}), (PixelSize{340, 400}));  // unknown work area
}

TEST(WindowSize, PositionsAreClampedToTheCoordinateRange) {
  // Unlike sizes, coordinates may be negative, and NaN becomes 0 as there is no fallback argument.
  EXPECT_EQ(window_coordinate(100.5), 101);
  EXPECT_EQ(window_coordinate(-40.2), -40);
  EXPECT_EQ(window_coordinate(kNaN), 0);
  EXPECT_EQ(window_coordinate(1e12), 32767);
  EXPECT_EQ(window_coordinate(-1e12), -32768);
}

TEST(Opener, OnlyWebMailAndPhoneAddressesAreOpened) {
  // The upper-case HTTPS entry shows that the scheme is matched without regard to case.
  for (std::string_view url : {"http://localhost:8787", "https://127.0.0.1/", "HTTPS://example.com/a?b=c",
                               "mailto:someone@example.com", "tel:+15551234567"}) {
    EXPECT_TRUE(openable_url(url)) << url;
  }
  // Besides foreign schemes, these cover a web address with one slash, a space or line break
  // inside, a mail address with nothing after the colon, and text with no scheme.
  for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "lumivane://localhost/splash", "ftp://x",
                               "smb://host/share", "http:/x", "http://a b", "http://a\nb", "mailto:", "", ":", "http",
                               "data:text/html,hi", "x-scheme-handler:http"}) {
    EXPECT_FALSE(openable_url(url)) << url;
  }
  HeadlessApp app;
  EXPECT_FALSE(app.open_url("file:///etc/passwd"));
  EXPECT_TRUE(app.open_url("mailto:someone@example.com"));
  // The refused file address must leave no trace in the record.
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"mailto:someone@example.com"});
}

TEST(Headless, DisplayQueriesFailWithoutADisplayAndAnswerWhatTheTestSets) {
  HeadlessApp app;
  EXPECT_FALSE(app.monitors());
  EXPECT_FALSE(app.primary_monitor());
  EXPECT_FALSE(app.cursor_position());
  // The side monitor is listed first, so the primary query cannot pass by returning the first
  // entry.
  Monitor side{"side", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}, 1, false};
  Monitor main{"main", {0, 0, 2880, 1800}, {0, 50, 2880, 1750}, 2, true};
  app.set_monitors(std::vector<Monitor>{side, main});
  app.set_cursor(Point{100, 200});
  ASSERT_TRUE(app.monitors());
  EXPECT_EQ(app.monitors()->size(), 2u);
  ASSERT_TRUE(app.primary_monitor());
  EXPECT_EQ(app.primary_monitor()->name, "main");
  EXPECT_EQ(app.cursor_position()->y, 200);
}

}  // namespace
}  // namespace lumivane::platform
