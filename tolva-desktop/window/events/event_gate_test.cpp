// The event gate over the orders of events that lost or stalled events in the real window.
#include "tolva-desktop/window/events/event_gate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tolva_desktop::window::events {
namespace {

// Runs a script of steps against a gate and tells what happened, in order. Steps: a name emits
// that event (paced); "ready" is the page's page_ready, "load" the start of a new load, "close"
// the window closing, "settle:x" the end of the page's call for event x. What happened: the steps
// ready, load and close themselves, "sent x" for each event handed to the page, "taken x" for
// each `taken` that ran.
std::string run(const std::string& script) {
  EventGate gate;
  std::vector<std::string> trace;
  std::map<std::string, uint64_t> tickets;
  auto sent = [&](const EventGate::Send& s) {
    trace.push_back("sent " + s.name);
    tickets[s.name] = s.ticket;
  };
  auto taken = [&trace](const std::string& name) {
    return [&trace, name] { trace.push_back("taken " + name); };
  };
  std::istringstream steps(script);
  for (std::string step; steps >> step;) {
    if (step == "ready") {
      trace.push_back(step);
      for (const auto& s : gate.page_ready()) sent(s);
    } else if (step == "load") {
      trace.push_back(step);
      gate.page_loading();
    } else if (step == "close") {
      trace.push_back(step);
      gate.close();
    } else if (step.starts_with("settle:")) {
      gate.settled(tickets.at(step.substr(7)));
    } else if (auto s = gate.offer(step, "{}", std::nullopt, taken(step))) {
      sent(*s);
    }
  }
  std::string out;
  for (const auto& t : trace) out += (out.empty() ? "" : ", ") + t;
  return out;
}

TEST(EventGateTest, HoldsReleasesAndPacesInTheOrdersThatBrokeBefore) {
  struct Case {
    const char* what;
    const char* script;
    const char* trace;
  };
  const Case cases[] = {
      {"events of a slow start wait for the page's dispatcher, in order", "a b ready c",
       "ready, sent a, sent b, sent c"},
      {"a new load holds events again until its own page is ready", "ready a load b c ready d",
       "ready, sent a, load, ready, sent b, sent c, sent d"},
      {"a second page_ready sends nothing twice", "a ready ready b",
       "ready, sent a, ready, sent b"},
      {"no event waits for an earlier one whose call has not ended", "ready a b c d e f g",
       "ready, sent a, sent b, sent c, sent d, sent e, sent f, sent g"},
      {"taken runs when the page's call ends, in the order the calls end",
       "ready a b settle:b settle:a", "ready, sent a, sent b, taken b, taken a"},
      {"an event that waited keeps its taken", "a ready settle:a", "ready, sent a, taken a"},
      {"taken runs once however often the call is reported", "ready a settle:a settle:a",
       "ready, sent a, taken a"},
      {"a call the old page had not ended before a new load still counts as taken",
       "ready a load settle:a", "ready, sent a, load, taken a"},
      {"after the window closed an event is dropped and counts as taken at once",
       "ready a close b settle:a", "ready, sent a, close, taken b, taken a"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.script), c.trace) << c.what;
}

TEST(EventGateTest, NameAndPayloadReachThePageUnchangedUnderTicketsOfTheirOwn) {
  EventGate gate;
  const std::string payload = R"({"id":"s-1","data":"\u001b[31m«red»\n\"quoted\""})";
  ASSERT_FALSE(gate.offer("pty:data", payload, std::nullopt, nullptr));
  auto first = gate.page_ready();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "pty:data");
  EXPECT_EQ(first[0].payload, payload);
  EXPECT_FALSE(first[0].data);
  auto second = gate.offer("init-params", "null", std::nullopt, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "init-params");
  EXPECT_EQ(second->payload, "null");
  EXPECT_NE(first[0].ticket, second->ticket);
  // An event nobody paces has nothing to run when its call ends.
  gate.settled(first[0].ticket);
  gate.settled(second->ticket);
}

// A terminal's output sent apart from its payload stays with its own event, held or not, and in
// the order of the events.
TEST(EventGateTest, DataApartGoesWithItsOwnEventInOrder) {
  EventGate gate;
  const std::string head = R"({"session_id":"s-1"})";
  int taken = 0;
  auto count = [&taken] { ++taken; };
  ASSERT_FALSE(gate.offer("pty:data", head, "one\r\n", count));
  ASSERT_FALSE(gate.offer("pty:exit", head, std::nullopt, count));
  ASSERT_FALSE(gate.offer("pty:data", head, std::string(300000, 'x'), count));
  std::vector<EventGate::Send> sent = gate.page_ready();
  auto last = gate.offer("pty:data", head, "\x1b[0m\xE2\x82\xAC", count);
  ASSERT_TRUE(last);
  sent.push_back(std::move(*last));
  ASSERT_EQ(sent.size(), 4u);
  const std::vector<std::optional<std::string>> data = {
      "one\r\n", std::nullopt, std::string(300000, 'x'), "\x1b[0m\xE2\x82\xAC"};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].payload, head) << i;
    EXPECT_EQ(sent[i].data, data[i]) << i;
    gate.settled(sent[i].ticket);
  }
  EXPECT_EQ(sent[1].name, "pty:exit");
  EXPECT_EQ(taken, 4);
}

}  // namespace
}  // namespace tolva_desktop::window::events
