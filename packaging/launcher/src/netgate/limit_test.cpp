// Places for connections, and the telling of connections closed at the
// limit: a storm of them is a line per interval, and none goes untold.
#include "netgate/limit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "base/unix_socket.h"
#include "harness.h"

namespace vemo::launcher::netgate {
namespace {

namespace vt = vemo::testing;

TEST(ConnectionSlots, NoMoreThanTheLimitUntilOneIsGivenBack) {
  ConnectionSlots slots(2);
  auto a = slots.take();
  auto b = slots.take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(slots.take()) << "a third place with two taken";
  // Moved on, a place is still taken; dropped, it is given back once.
  std::optional<ConnectionSlots::Slot> moved(std::move(*a));
  a.reset();
  EXPECT_FALSE(slots.take());
  moved.reset();
  auto c = slots.take();
  EXPECT_TRUE(c);
  EXPECT_FALSE(slots.take());
}

TEST(ClosedAtLimit, TellsTheFirstAtOnceThenACountPerInterval) {
  using std::chrono::seconds;
  using Clock = ClosedAtLimit::Clock;
  const Clock::time_point t0{};
  // Closings (at seconds after t0) and checks for what is due; the
  // interval is 10 s.
  enum class Step { Closed, Due, All };
  struct Event {
    Step step;
    int at;
  };
  struct Row {
    const char* name;
    std::vector<Event> events;
    std::vector<std::size_t> told;
  };
  const Row rows[] = {
      {"one closed", {{Step::Closed, 0}}, {1}},
      {"a storm within an interval is one count when it falls due",
       {{Step::Closed, 0}, {Step::Closed, 1}, {Step::Closed, 2}, {Step::Closed, 3}, {Step::Due, 9}, {Step::Due, 10}},
       {1, 3}},
      {"a closing after the interval is told with the count",
       {{Step::Closed, 0}, {Step::Closed, 1}, {Step::Closed, 12}},
       {1, 2}},
      {"a closing after a quiet interval is told at once",
       {{Step::Closed, 0}, {Step::Closed, 30}, {Step::Closed, 31}, {Step::Due, 41}},
       {1, 1, 1}},
      {"the end tells what was not due yet", {{Step::Closed, 0}, {Step::Closed, 1}, {Step::All, 2}}, {1, 1}},
      {"nothing untold, nothing to tell", {{Step::Closed, 0}, {Step::Due, 20}, {Step::All, 21}}, {1}},
      {"a storm over several intervals",
       {{Step::Closed, 0},
        {Step::Closed, 5},
        {Step::Closed, 10},
        {Step::Closed, 15},
        {Step::Closed, 19},
        {Step::Closed, 20},
        {Step::All, 21}},
       {1, 2, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::size_t> told;
    ClosedAtLimit closed([&](std::size_t n) { told.push_back(n); }, seconds(10));
    for (const Event& e : row.events) {
      const Clock::time_point now = t0 + seconds(e.at);
      if (e.step == Step::Closed) closed.closed(now);
      if (e.step == Step::Due) closed.tell_due(now);
      if (e.step == Step::All) closed.tell_all();
    }
    EXPECT_EQ(fmt::format("{}", fmt::join(told, ",")), fmt::format("{}", fmt::join(row.told, ",")));
  }
}

TEST(ClosedAtLimit, DueInIsTheRestOfTheIntervalWhileACountIsUntold) {
  using std::chrono::seconds;
  const ClosedAtLimit::Clock::time_point t0{};
  ClosedAtLimit closed([](std::size_t) {}, seconds(10));
  EXPECT_EQ(closed.due_in(t0), std::nullopt);
  closed.closed(t0);
  EXPECT_EQ(closed.due_in(t0 + seconds(1)), std::nullopt) << "the first was told";
  closed.closed(t0 + seconds(2));
  EXPECT_EQ(closed.due_in(t0 + seconds(3)), seconds(7));
  EXPECT_EQ(closed.due_in(t0 + seconds(12)), seconds(0));
}

// Before each accept: a count falls due while no connection comes, and is
// told then rather than at the next connection; a connection that comes
// first is let through with the count still untold.
TEST(ClosedAtLimit, WaitingForAConnectionTellsWhatFallsDueMeanwhile) {
  const vt::TempDir dir;
  auto listener = listen_unix(dir.sub("l.sock"), 0600);
  ASSERT_TRUE(listener) << listener.error().message();
  std::vector<std::size_t> told;
  ClosedAtLimit closed([&](std::size_t n) { told.push_back(n); }, std::chrono::milliseconds(50));
  closed.closed();
  closed.closed();
  closed.wait_for_connection(listener->get());
  EXPECT_EQ(fmt::format("{}", fmt::join(told, ",")), "1,1") << "no connection came";

  told.clear();
  ClosedAtLimit later([&](std::size_t n) { told.push_back(n); }, std::chrono::seconds(600));
  later.closed();
  later.closed();
  auto client = connect_unix(dir.sub("l.sock"));
  ASSERT_TRUE(client);
  later.wait_for_connection(listener->get());
  EXPECT_EQ(fmt::format("{}", fmt::join(told, ",")), "1") << "the second was told before the connection was taken";
  EXPECT_NE(later.due_in(ClosedAtLimit::Clock::now()), std::nullopt);
}

}  // namespace
}  // namespace vemo::launcher::netgate
