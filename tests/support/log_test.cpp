/*
 * Checks logging from the filter text to the finished line: which level a filter gives a target,
 * how a record is laid out and quoted, and where lines go. The parsing and layout tests work on
 * plain values. The later ones change the filter that all logging calls share, so they either hold
 * a LogCapture, which takes the lines and puts the filter back when it is destroyed, or set the
 * filter themselves first.
 */
#include "support/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace lumivane::support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// A bare level is the fallback for targets that no directive matches. The Info default applies
// only to an empty or unparsable filter: "lumivane=debug" alone leaves "other" at Off, not at
// Info.
TEST(LogFilter, LevelForTargetTable) {
  const struct {
    const char* filter;
    const char* target;
    LevelFilter expected;
  } cases[] = {
      // default
      {"", "lumivane::server", LevelFilter::Info},
      {" , ", "lumivane::server", LevelFilter::Info},
      {"debug", "lumivane::server", LevelFilter::Debug},
      {"WARN", "anything", LevelFilter::Warn},
      {"debug,warn", "x", LevelFilter::Warn},  // the last bare level wins
      // prefix match at "::" boundaries
      {"lumivane=debug", "lumivane", LevelFilter::Debug},
      {"lumivane=debug", "lumivane::server", LevelFilter::Debug},
      {"lumivane=debug", "lumivane::server::ws", LevelFilter::Debug},
      {"lumivane=debug", "lumivanex", LevelFilter::Off},  // not at a boundary; no bare level
      {"lumivane=debug", "other", LevelFilter::Off},
      {"info,lumivane=debug", "lumivanex::a", LevelFilter::Info},
      {"lumivane::serv=trace,info", "lumivane::server", LevelFilter::Info},
      // longest matching target wins, whatever the order
      {"info,lumivane=debug,lumivane::server=warn", "lumivane::server::ws", LevelFilter::Warn},
      {"lumivane::server=warn,lumivane=debug,info", "lumivane::server", LevelFilter::Warn},
      {"info,lumivane=debug,lumivane::server=warn", "lumivane::boot", LevelFilter::Debug},
      {"info,lumivane=debug,lumivane::server=warn", "hyper", LevelFilter::Info},
      {"lumivane=debug,lumivane=error", "lumivane::a", LevelFilter::Error},  // repeated target: last wins
      // off
      {"off", "lumivane", LevelFilter::Off},
      {"info,lumivane::adapters=off", "lumivane::adapters::ollama", LevelFilter::Off},
      {"info,lumivane::adapters=off", "lumivane::server", LevelFilter::Info},
      // spacing and letter case
      {" debug , lumivane::server = TRACE ", "lumivane::server", LevelFilter::Trace},
      // anything that does not parse: "info" as a whole
      {"loud", "lumivane", LevelFilter::Info},
      {"lumivane", "lumivane", LevelFilter::Info},
      {"lumivane=loud", "lumivane", LevelFilter::Info},
      {"=debug", "lumivane", LevelFilter::Info},
      {"lumivane=", "lumivane", LevelFilter::Info},
      {"lumivane=debug=x", "lumivane", LevelFilter::Info},
      {"trace,lumivane=verbose", "lumivane", LevelFilter::Info},
      {"trace,lumivane=verbose", "other", LevelFilter::Info},
      {"lumi vane=debug", "lumivane", LevelFilter::Info},
      {"lumivane[span]=debug", "lumivane", LevelFilter::Info},
      {"warning", "lumivane", LevelFilter::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.filter).level_for(c.target), c.expected)
        << "filter \"" << c.filter << "\", target " << c.target;
  }
  // parse() turns bad text into "info", so its result cannot show that the text was bad;
  // try_parse() reports that with an empty optional. An empty filter counts as valid.
  EXPECT_FALSE(LogFilter::try_parse("lumivane=loud").has_value());
  EXPECT_TRUE(LogFilter::try_parse("").has_value());
}

TEST(LogFilter, MaxLevelCoversEveryDirective) {
  // The maximum has to include directives for a single target: the bare level is only warn, yet
  // lumivane::server can log at trace.
  EXPECT_EQ(LogFilter::parse("warn,lumivane::server=trace").max_level(), LevelFilter::Trace);
  EXPECT_EQ(LogFilter::parse("off").max_level(), LevelFilter::Off);
  EXPECT_EQ(LogFilter().max_level(), LevelFilter::Info);
}

TEST(LogLine, Layout) {
  // The line shows milliseconds, so 123456 us appears as .123. A time with no fraction still gets
  // .000, as the next case shows, and levels are padded on the left to five characters.
  const auto t = sys_days{2026y / December / 16} + 9h + 123456us;
  EXPECT_EQ(format_log_line(t, LogLevel::Info, "lumivane::boot", "provider discovery finished",
                            {{"ollama", true}, {"lmstudio", false}}),
            "2026-12-16T09:00:00.123Z  INFO lumivane::boot: provider discovery finished ollama=true lmstudio=false");
  EXPECT_EQ(format_log_line(sys_days{2026y / January / 2}, LogLevel::Error, "t", "m", {}),
            "2026-01-02T00:00:00.000Z ERROR t: m");
  // The time stamp takes 24 characters and the space after it one, so offset 25 is where the
  // padded level starts.
  EXPECT_EQ(format_log_line(t, LogLevel::Warn, "t", "m", {}).substr(25), " WARN t: m");
  EXPECT_EQ(format_log_line(t, LogLevel::Debug, "t", "m", {}).substr(25), "DEBUG t: m");
  EXPECT_EQ(format_log_line(t, LogLevel::Trace, "t", "m", {}).substr(25), "TRACE t: m");
}

TEST(LogLine, FieldValues) {
  const auto t = sys_days{2026y / December / 16};
  const std::string dir = "/usr/share/lumivane/web";
  const auto fields_of = [&](LogFields fields) {
    // Offset 35 skips the 25 characters up to the level and the 10 of " INFO t: m". What remains
    // starts with the space that precedes the first field.
    return format_log_line(t, LogLevel::Info, "t", "m", fields).substr(35);
  };
  EXPECT_EQ(fields_of({{"dir", dir}, {"port", 11434}, {"size", std::uint64_t{1} << 40}, {"delta", -3}}),
            " dir=/usr/share/lumivane/web port=11434 size=1099511627776 delta=-3");
  // Colons and slashes do not force quotes, so addresses and paths stay readable.
  EXPECT_EQ(fields_of({{"ratio", 0.25}, {"url", std::string_view("http://127.0.0.1:1234")}}),
            " ratio=0.25 url=http://127.0.0.1:1234");
  // Quoted when the value would otherwise be ambiguous.
  EXPECT_EQ(fields_of({{"error", "connection refused"}}), " error=\"connection refused\"");
  // Without the quotes an empty value would leave a bare "error=" that looks cut off.
  EXPECT_EQ(fields_of({{"error", ""}}), " error=\"\"");
  EXPECT_EQ(fields_of({{"q", "a=b"}}), " q=\"a=b\"");
  // Inside quotes both the quote and the backslash are escaped. A backslash alone calls for
  // neither quotes nor escaping, as the C:\x case below shows.
  EXPECT_EQ(fields_of({{"q", "say \"hi\"\\"}}), " q=\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(fields_of({{"q", "two\nlines\t\x01"}}), " q=\"two\\nlines\\t\\u{1}\"");
  EXPECT_EQ(fields_of({{"q", "C:\\x"}}), " q=C:\\x");
  EXPECT_EQ(fields_of({{"q", "çağ"}}), " q=çağ");
  // A message cannot break the line either.
  EXPECT_EQ(format_log_line(t, LogLevel::Info, "t", "bad\nline", {}).substr(25), " INFO t: bad\\nline");
}

TEST(Logging, CaptureSeesWhatTheFilterLetsThrough) {
  // Three thresholds are in play: error for lumivane::server and below, debug for the rest of
  // lumivane, warn for everything else. Of the seven calls below, the three with the message
  // "dropped" fall under theirs, which leaves four records in call order.
  LogCapture cap("warn,lumivane=debug,lumivane::server=error");
  const std::string url = "http://localhost:11434";
  log_debug("lumivane::boot", "probing", {{"url", url}});
  log_trace("lumivane::boot", "dropped");
  log_warn("lumivane::server::ws", "dropped");
  log_error("lumivane::server::ws", "socket closed", {{"code", 1006}});
  log_info("hyper", "dropped");
  log_warn("hyper", "slow");
  log(LogLevel::Info, "lumivane", "generic");

  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].level, LogLevel::Debug);
  EXPECT_EQ(recs[0].target, "lumivane::boot");
  EXPECT_EQ(recs[0].message, "probing");
  EXPECT_EQ(recs[0].field("url"), url);
  EXPECT_THAT(recs[0].line, testing::EndsWith("DEBUG lumivane::boot: probing url=http://localhost:11434"));
  // Field values are kept as text, so the number 1006 is compared as a string; a missing key gives
  // nullopt, not an empty string.
  EXPECT_EQ(recs[1].field("code"), "1006");
  EXPECT_EQ(recs[1].field("nope"), std::nullopt);
  EXPECT_TRUE(cap.contains(LogLevel::Warn, "slow"));
  EXPECT_FALSE(cap.contains(LogLevel::Info, "dropped"));
  EXPECT_THAT(cap.lines()[3], HasSubstr(" INFO lumivane: generic"));
  cap.clear();
  EXPECT_TRUE(cap.records().empty());
}

TEST(Logging, CaptureRestoresFilterAndNests) {
  // Sets a known filter for the outer capture to restore; the two checks at the end of the test
  // rely on it.
  init_logging("info");
  {
    LogCapture outer("trace");
    EXPECT_TRUE(log_enabled(LogLevel::Trace, "x"));
    {
      LogCapture inner;  // keeps the filter, takes the lines
      // This passes only because the inner capture was built without a filter and leaves the outer
      // "trace" in force.
      log_trace("x", "to inner");
      EXPECT_EQ(inner.records().size(), 1u);
    }
    log_trace("x", "to outer");
    // A count of one proves two things: the line sent to the inner capture did not reach the outer
    // one as well, and the outer one receives lines again once the inner is gone.
    ASSERT_EQ(outer.records().size(), 1u);
    EXPECT_EQ(outer.records()[0].message, "to outer");
  }
  EXPECT_FALSE(log_enabled(LogLevel::Debug, "x"));
  EXPECT_TRUE(log_enabled(LogLevel::Info, "x"));
}

TEST(Logging, InitReadsLogFilterVariable) {
  // Declared before the first init_logging() so that its destructor runs after the last one; it
  // also collects the warning checked at the end.
  LogCapture cap("info");  // puts the current filter back at the end

  ::setenv("LOG_FILTER", "lumivane=trace", 1);
  init_logging();
  EXPECT_TRUE(log_enabled(LogLevel::Trace, "lumivane::server"));
  // The variable replaces the whole filter, and with no bare level in it even errors from other
  // targets are off.
  EXPECT_FALSE(log_enabled(LogLevel::Error, "other"));

  ::unsetenv("LOG_FILTER");
  init_logging();
  EXPECT_TRUE(log_enabled(LogLevel::Info, "other"));
  EXPECT_FALSE(log_enabled(LogLevel::Debug, "lumivane"));
  // Neither a valid variable nor an unset one may cause a warning; this also makes the single
  // record expected below the work of the bad value.
  EXPECT_TRUE(cap.records().empty());

  ::setenv("LOG_FILTER", "lumivane=chatty", 1);
  // A value that does not parse falls back to info and logs one warning that carries the rejected
  // text in its "filter" field.
  init_logging();
  ::unsetenv("LOG_FILTER");
  EXPECT_TRUE(log_enabled(LogLevel::Info, "lumivane"));
  EXPECT_FALSE(log_enabled(LogLevel::Debug, "lumivane"));
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Warn);
  EXPECT_EQ(recs[0].field("filter"), "lumivane=chatty");
}

TEST(Logging, WritesLinesToStandardOutput) {
  init_logging("info");
  // No LogCapture is alive here, since it would take the lines before they reached standard
  // output.
  testing::internal::CaptureStdout();
  log_info("lumivane::boot", "serving frontend static assets", {{"dir", "/srv/web"}});
  log_debug("lumivane::boot", "not shown");
  const std::string err = testing::internal::GetCapturedStdout();
  // MatchesRegex has to match the whole text, including the line break that ends the raw string,
  // so a second line from the debug call would fail the test.
  EXPECT_THAT(
      err,
      testing::MatchesRegex(
          R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z  INFO lumivane::boot: serving frontend static assets dir=/srv/web
)"));
}

TEST(Logging, ConcurrentWritersLoseNoLine) {
  LogCapture cap("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) log_info("lumivane::test", "line", {{"thread", t}, {"i", i}});
    });
  }
  // Swaps the filter while the writers read it. Both filters let Info through, so no swap excuses
  // a lost line and the total must be 4 * 500 = 2000.
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) set_log_filter(LogFilter::parse(i % 2 ? "info" : "trace"));
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.records().size(), 2000u);
}

}  // namespace
}  // namespace lumivane::support
