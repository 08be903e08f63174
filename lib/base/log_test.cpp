/*
 * Tests the logger's pure parts and its capture. Filter parsing and matching run through tables of
 * directive lists and probes, format_line is checked against fixed plain lines in both colour
 * modes, and CaptureSink must record events whatever the filter. No test here calls init_from_env.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::log {
namespace {

// One event's level and target, and whether the row's filter must pass it.
struct Probe {
  Level level;
  const char* target;
  bool enabled;
};

TEST(Filter, DirectivesDecideWhatPasses) {
  struct Row {
    const char* spec;
    std::vector<Probe> probes;
  };
  // Each probe is traced through enabled(). With "warn,launcher::run=debug", the target
  // "launcher::netgate" matches only the empty-target directive (max 2), so Warn passes and Info
  // does not.
  const Row rows[] = {
      {"info",
       {{Level::Error, "launcher::run", true},
        {Level::Info, "launcher::run", true},
        {Level::Debug, "launcher::run", false},
        {Level::Trace, "vemo_launcher::gpu", false}}},
      {"WARN", {{Level::Warn, "launcher::run", true}, {Level::Info, "launcher::run", false}}},
      {"off", {{Level::Error, "launcher::run", false}}},
      {"trace", {{Level::Trace, "launcher::netgate", true}}},
      {"warn,launcher::run=debug",
       {{Level::Debug, "launcher::run", true},
        {Level::Trace, "launcher::run", false},
        {Level::Info, "launcher::netgate", false},
        {Level::Warn, "launcher::netgate", true}}},
      {"launcher::netgate",  // a bare target lets all of it through, and only it
       {{Level::Trace, "launcher::netgate", true}, {Level::Error, "launcher::run", false}}},
      {"launcher=debug,launcher::run=error",  // the longest matching target wins
       {{Level::Warn, "launcher::run", false},
        {Level::Error, "launcher::run", true},
        {Level::Debug, "launcher::sandbox", true}}},
      {" info , launcher::run=trace ", {{Level::Trace, "launcher::run", true}, {Level::Debug, "launcher::x", false}}},
      {"info,launcher::netgate[conn{peer=x}]=trace",  // span constraints parse but match no event here
       {{Level::Trace, "launcher::netgate", false}, {Level::Info, "launcher::netgate", true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.spec);
    const auto filter = Filter::parse(row.spec);
    ASSERT_TRUE(filter.has_value());
    for (const auto& p : row.probes) {
      EXPECT_EQ(filter->enabled(p.level, p.target), p.enabled) << p.target << " level " << static_cast<int>(p.level);
    }
  }
}

TEST(Filter, BadDirectiveListsDoNotParse) {
  // How some of these fail: "info=debug=trace" splits at its last '=', leaving the target
  // "info=debug", which valid_target refuses. "launcher::run=" has an empty level.
  // "launcher::run[unclosed=info" has a span part without a closing ']'.
  for (const char* spec : {"", ",", "info,=warn", "launcher::run=loud", "=info", "launcher run=info",
                           "launcher::run=", "launcher::run[unclosed=info", "x[a]]=info", "info=debug=trace"}) {
    SCOPED_TRACE(spec);
    EXPECT_FALSE(Filter::parse(spec).has_value());
  }
}

TEST(Filter, DefaultIsInfo) {
  // default_info is one directive with an empty target and max_level 3, so Error passes for any
  // target and Debug passes for none.
  const Filter f = Filter::default_info();
  EXPECT_TRUE(f.enabled(Level::Info, "launcher::run"));
  EXPECT_TRUE(f.enabled(Level::Error, "anything"));
  EXPECT_FALSE(f.enabled(Level::Debug, "launcher::run"));
}

// Drops the layer's own colour sequences ("ESC [ digits m").
std::string strip_sgr(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only ESC '[' followed by digits or ';' and then 'm' is removed. Any other escape stays in
    // the output and would fail the comparison with the plain line.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

TEST(FormatLine, TimeLevelMessageFieldsAndNoTarget) {
  // format_line takes the timestamp as an argument, so a fixed one makes each expected line exact.
  const std::string ts = "2026-01-02T03:04:05.000006Z";
  struct Row {
    const char* name;
    Event event;
    std::string plain;
  };
  const Row rows[] = {
      {"fields in order",
       {Level::Warn, "launcher::run", "launching", {{"app", "org.example.App"}, {"ro", 3}}},
       ts + "  WARN launching app=org.example.App ro=3"},
      {"no fields", {Level::Error, "launcher::netgate", "gate stopped", {}}, ts + " ERROR gate stopped"},
      {"control characters are escaped",
       {Level::Info, "launcher::capabilities", "bad\x1b[2Jname\n", {{"path", "/tmp/\x1b]0;x\x07"}, {"k\r", "v"}}},
       ts + "  INFO bad\\u{1b}[2Jname\\n path=/tmp/\\u{1b}]0;x\\u{7} k\\r=v"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string plain = format_line(row.event, false, ts);
    EXPECT_EQ(plain, row.plain);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // The target is never part of the line, in either mode.
    EXPECT_EQ(plain.find(row.event.target), std::string::npos);

    const std::string coloured = format_line(row.event, true, ts);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    // With the layer's colour taken out nothing else differs, so no escape
    // sequence from the event itself survives.
    EXPECT_EQ(strip_sgr(coloured), row.plain);
    EXPECT_EQ(coloured.find(row.event.target), std::string::npos);
  }
}

// No test here calls init_from_env. event() returns early only when neither output nor capture
// wants the event, so both events, Trace included, reach the sink.
TEST(CaptureSink, RecordsEveryEventWhateverTheFilter) {
  CaptureSink sink;
  trace("launcher::run", "deep detail", {{"app", "a"}});
  warn("launcher::services", "optional service skipped", {{"service", "collab"}, {"fd", 17}, {"ok", false}});
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Trace);
  EXPECT_EQ(events[0].target, "launcher::run");
  const auto found = sink.find(Level::Warn, "optional service skipped");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(field(*found, "service"), "collab");
  EXPECT_EQ(field(*found, "fd"), "17");
  // The Field constructors store 17 as "17" and false as "false".
  EXPECT_EQ(field(*found, "ok"), "false");
  EXPECT_EQ(field(*found, "missing"), std::nullopt);
  // clear empties the buffer, but the sink stays active and records later events.
  sink.clear();
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace vemo::log
