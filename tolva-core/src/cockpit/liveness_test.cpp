/*
 * Checks which code resolve gives for a history of hook events, a set of live processes and a
 * transcript time. Most histories are built by hand and folded by events::latest first, so the
 * tests cover the two together, including which process ids and which wait time the fold keeps.
 * Times are plain seconds, and only their differences matter here.
 */
#include "tolva-core/src/cockpit/liveness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/temp_home.hpp"

namespace tolva_core::cockpit::liveness {
namespace {
using events::Event;
using events::Kind;
using events::Latest;
using events::PidSet;

// Every event belongs to session "s", the one key that fold looks up, so a list of these always
// describes a single agent.
Event event(double t, Kind ev, std::optional<uint32_t> pid = std::nullopt,
            std::optional<std::string> msg = std::nullopt) {
  Event e;
  e.t = t;
  e.ev = ev;
  e.sid = "s";
  e.pid = pid;
  e.msg = std::move(msg);
  return e;
}

// Returns a copy, because the map is gone when the function ends. An empty list gives no entry,
// which resolve reads as no record.
std::optional<Latest> fold(const std::vector<Event>& events) {
  auto folded = events::latest(events);
  auto it = folded.find("s");
  if (it == folded.end()) return std::nullopt;
  return it->second;
}

// A message that blocks the turn; a wait without such a message reads as idle.
constexpr const char* kPermission = "Claude needs your permission to use Bash";

TEST(LivenessTest, NoEntryIsNoRecord) {
  EXPECT_EQ(resolve(std::nullopt, {}, 0), kNoRecord);
  EXPECT_EQ(resolve(std::nullopt, {1, 2, 3}, 1e9), kNoRecord);
}

// Nothing has been logged in this home, so load must give no events rather than fail, and any
// session id then has no entry.
TEST(LivenessTest, WithoutLogEveryAgentHasNoRecord) {
  base::testing::TempHome home;
  auto folded = events::latest(events::load());
  EXPECT_TRUE(folded.empty());
  auto it = folded.find("any");
  EXPECT_EQ(resolve(it == folded.end() ? std::nullopt : std::optional(it->second), {}, 0),
            kNoRecord);
}

TEST(LivenessTest, BlockingWaitTurnsToRunningOnceTheTranscriptMoves) {
  const std::vector<Event> events = {event(100, Kind::Start, 7), event(200, Kind::Prompt),
                                     event(300, Kind::Wait, std::nullopt, kPermission)};
  // The last event carried no process id, so whether process 7 is alive does not matter.
  for (const PidSet& alive : {PidSet{7}, PidSet{}}) {
    // The wait began at 300 and the grace ends at 305. The comparison is strict: 305.5 means the
    // agent went on, while exactly 305.0 still waits, as do times before the wait.
    EXPECT_EQ(resolve(fold(events), alive, 305.5), kRunning);
    EXPECT_EQ(resolve(fold(events), alive, 305.0), kWaiting);
    EXPECT_EQ(resolve(fold(events), alive, 250.0), kWaiting);
    EXPECT_EQ(resolve(fold(events), alive, 0), kWaiting);
  }
}

TEST(LivenessTest, LastEventDecides) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    PidSet alive;
    double mtime;
    uint8_t want;
  };
  // A dead process means gone only if the last event named one: a prompt with pid 9 is gone when
  // only 8 lives, but a later prompt without a pid keeps running. One live process of several is
  // enough, even if the last event named a dead one. In the last row 90000 seconds is 25 hours, so
  // pid 9 has been dropped and its being alive no longer turns the end into idle.
  const std::vector<Case> cases = {
      {"start", {event(1, Kind::Start)}, {}, 0, kIdle},
      {"prompt", {event(1, Kind::Prompt)}, {}, 0, kRunning},
      {"stop", {event(1, Kind::Stop)}, {}, 0, kIdle},
      {"prompt with live pid", {event(1, Kind::Prompt, 9)}, {9}, 0, kRunning},
      {"prompt with dead pid", {event(1, Kind::Prompt, 9)}, {8}, 0, kGone},
      {"stop with dead pid", {event(1, Kind::Stop, 9)}, {}, 0, kGone},
      {"dead pid of an older event",
       {event(1, Kind::Start, 9), event(2, Kind::Prompt)},
       {},
       0,
       kRunning},
      {"one of two pids alive",
       {event(1, Kind::Start, 9), event(2, Kind::Prompt, 10)},
       {9},
       0,
       kRunning},
      {"wait without blocking",
       {event(1, Kind::Wait, std::nullopt, "Claude is waiting for your input")},
       {},
       1e9,
       kIdle},
      {"wait without message", {event(1, Kind::Wait)}, {}, 1e9, kIdle},
      {"blocking wait, dead pid", {event(1, Kind::Wait, 9, kPermission)}, {}, 0, kGone},
      {"blocking wait, live pid", {event(1, Kind::Wait, 9, kPermission)}, {9}, 0, kWaiting},
      {"end, nothing recorded", {event(1, Kind::End)}, {}, 0, kGone},
      {"end, process gone", {event(1, Kind::Start, 9), event(2, Kind::End)}, {}, 0, kGone},
      {"end, process alive", {event(1, Kind::Start, 9), event(2, Kind::End)}, {9}, 0, kIdle},
      {"end carrying live pid", {event(2, Kind::End, 9)}, {9}, 0, kIdle},
      {"pid forgotten after a day",
       {event(0, Kind::Start, 9), event(90000, Kind::End)},
       {9},
       0,
       kGone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(fold(c.events), c.alive, c.mtime), c.want) << c.name;
  }
}

TEST(LivenessTest, WaitGraceCountsFromTheChangeToWaiting) {
  // A second notification does not restart the grace: `since` stays at the first wait.
  const std::vector<Event> events = {event(100, Kind::Wait, std::nullopt, kPermission),
                                     event(200, Kind::Wait, std::nullopt, kPermission)};
  // Counted from the first wait the grace ends at 105, so a write at 150 is already an answer.
  // Counted from the second it would end at 205 and this would still be waiting.
  EXPECT_EQ(resolve(fold(events), {}, 150), kRunning);
  EXPECT_EQ(resolve(fold(events), {}, 105), kWaiting);
}

}  // namespace
}  // namespace tolva_core::cockpit::liveness
