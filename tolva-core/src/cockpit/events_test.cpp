/*
 * Checks the event log from single lines up to whole files, then the fold into session states, the
 * reading of ps output and the test for blocking notifications. Parsing, folding and ps rows are
 * tested on values written in place, while the tests of load() put real files under a temporary
 * home. The search for processes runs once against a scripted ps on PATH and once against the real
 * one with a live process. Many expectations sit exactly on a limit, such as the largest process
 * id or an age of exactly one day, so a change to a comparison shows up here.
 */
#include "tolva-core/src/cockpit/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/src/process.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::cockpit::events {
namespace {
namespace fs = std::filesystem;
using base::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class EventLogTest : public base::testing::HomeTest {
 protected:
  // Spells the folder out instead of calling state_dir(), so the files are where the tests expect
  // them whatever that function returns.
  fs::path log(std::string_view name = "events.jsonl") const {
    return home() / ".tolva" / "cockpit" / name;
  }
};

// cwd and cfg stay empty, so comparing a parsed event with this one also checks that the line set
// neither of them.
Event event(double t, Kind ev, std::string sid, std::optional<uint32_t> pid = std::nullopt,
            std::optional<std::string> msg = std::nullopt) {
  Event e;
  e.t = t;
  e.ev = ev;
  e.sid = std::move(sid);
  e.pid = pid;
  e.msg = std::move(msg);
  return e;
}

TEST_F(EventLogTest, StateDirFollowsHome) {
  EXPECT_EQ(state_dir(), home() / ".tolva" / "cockpit");
  base::testing::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(state_dir(), fs::path(".") / ".tolva" / "cockpit");
}

TEST_F(EventLogTest, NoLogFilesGiveNoEvents) {
  // The first load runs with the state folder itself missing, the second with the folder there but
  // empty.
  EXPECT_THAT(load(), IsEmpty());
  fs::create_directories(state_dir());
  EXPECT_THAT(load(), IsEmpty());
}

TEST(EventLineTest, AcceptsWellFormedEvents) {
  // Only the time and the kind are required; every other field keeps its default.
  auto minimal = parse_line(R"({"t":1.5,"ev":"stop"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, event(1.5, Kind::Stop, ""));

  // Covers several allowances in one line: a whole number as the time, the largest 32-bit process
  // id, an unknown key that is ignored and a carriage return at the end.
  auto full =
      parse_line(R"({"t":100,"ev":"wait","sid":"s1","cwd":"/w","cfg":"/c","pid":4294967295,)"
                 R"("msg":"Claude needs your permission","extra":{"a":[1,2]}})"
                 "\r");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->t, 100.0);
  EXPECT_EQ(full->ev, Kind::Wait);
  EXPECT_EQ(full->sid, "s1");
  EXPECT_EQ(full->cwd, "/w");
  EXPECT_EQ(full->cfg, "/c");
  EXPECT_EQ(full->pid, 4294967295u);
  EXPECT_EQ(full->msg, "Claude needs your permission");

  // A null in pid or msg reads as absent, while the same null in sid is refused in the test below.
  // Key order and surrounding blanks make no difference.
  auto nulls = parse_line(R"( {"ev":"prompt","t":2,"pid":null,"msg":null} )");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, event(2, Kind::Prompt, ""));

  // Each name is checked both ways, from text to kind and back through kind_text, so the name
  // table cannot drift in one direction only.
  for (auto [text, kind] : std::vector<std::pair<std::string, Kind>>{{"start", Kind::Start},
                                                                     {"prompt", Kind::Prompt},
                                                                     {"stop", Kind::Stop},
                                                                     {"wait", Kind::Wait},
                                                                     {"end", Kind::End}}) {
    auto e = parse_line(R"({"t":0,"ev":")" + text + "\"}");
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->ev, kind);
    EXPECT_EQ(kind_text(kind), text);
  }
}

TEST(EventLineTest, RejectsMalformedLines) {
  // The process ids here lie just outside what is accepted: negative, fractional, and 4294967296,
  // which is one more than the largest valid value.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "not json",
      R"({"ev":"stop"})",                   // no time
      R"({"t":1})",                         // no kind
      R"({"t":1,"ev":"idle"})",             // unknown kind
      R"({"t":1,"ev":"Stop"})",             // kinds are lower case
      R"({"t":"1","ev":"stop"})",           // time as text
      R"({"t":1,"ev":"stop","sid":null})",  // sid must be text when present
      R"({"t":1,"ev":"stop","sid":7})",
      R"({"t":1,"ev":"stop","msg":3})",
      R"({"t":1,"ev":"stop","pid":-1})",
      R"({"t":1,"ev":"stop","pid":4294967296})",
      R"({"t":1,"ev":"stop","pid":1.5})",
      R"({"t":1,"t":2,"ev":"stop"})",                // duplicated key
      R"({"t":1,"ev":"stop"} {"t":2,"ev":"stop"})",  // trailing characters
      R"({"t":1,"ev":"stop")",                       // cut short while being written
      R"([1,"stop"])",
      "{\"t\":1,\"ev\":\"wait\",\"msg\":\"caf\xc3\"}",  // invalid UTF-8
  };
  for (const auto& line : bad) EXPECT_FALSE(parse_line(line)) << line;
}

TEST_F(EventLogTest, LoadsBothGenerationsInTimeOrder) {
  write_file(log("events.jsonl.1"),
             "{\"t\":5,\"ev\":\"start\",\"sid\":\"old\"}\n"
             "garbage\n"
             "{\"t\":20,\"ev\":\"prompt\",\"sid\":\"tie-old\"}\r\n"
             "{\"t\":1,\"ev\":\"start\",\"sid\":\"first\"}\n");
  write_file(log(),
             "{\"t\":10,\"ev\":\"start\",\"sid\":\"new\"}\n"
             "\n"
             "{\"t\":20,\"ev\":\"stop\",\"sid\":\"tie-new\"}\n"
             "{\"t\":3.25,\"ev\":\"stop\",\"sid\":\"mid\"}\n"
             "{\"t\":30,\"ev\":\"end\",\"sid\":\"last\"}");  // no final line feed: still counts
  std::vector<std::string> sids;
  std::vector<double> times;
  for (const auto& e : load()) {
    sids.push_back(e.sid);
    times.push_back(e.t);
  }
  // The order mixes both files: "mid" at 3.25 comes from the newer one and still precedes "old" at
  // 5. The two events at 20 keep the older file first, which needs both the reading order in
  // load() and a stable sort. The garbage and the blank line leave no trace.
  EXPECT_THAT(sids, ElementsAre("first", "mid", "old", "new", "tie-old", "tie-new", "last"));
  EXPECT_THAT(times, ElementsAre(1, 3.25, 5, 10, 20, 20, 30));
}

TEST_F(EventLogTest, HalfWrittenLastLineIsSkipped) {
  // A hook may be appending while the log is read, and may be cut inside a multi-byte character;
  // the lines before it still count.
  write_file(
      log(),
      "{\"t\":1,\"ev\":\"start\",\"sid\":\"a\"}\n"
      "{\"t\":2,\"ev\":\"wait\",\"sid\":\"a\",\"msg\":\"Claude needs your permission \xe2\x80");
  // The last line is bad in two ways: its JSON is never closed, and it ends after two bytes of a
  // three-byte character.
  auto events = load();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], event(1, Kind::Start, "a"));
}

TEST_F(EventLogTest, InvalidUtf8SkipsOnlyItsLine) {
  write_file(log(),
             "{\"t\":1,\"ev\":\"start\",\"sid\":\"a\"}\n"
             "{\"t\":2,\"ev\":\"wait\",\"sid\":\"a\",\"msg\":\"\xff\"}\n"
             "{\"t\":3,\"ev\":\"stop\",\"sid\":\"a\"}\n");
  auto events = load();
  ASSERT_EQ(events.size(), 2u);
  // The times 1 and 3 show that the lines on both sides of the bad one survive; the byte 0xff
  // never occurs in UTF-8.
  EXPECT_EQ(events[0].t, 1);
  EXPECT_EQ(events[1].t, 3);
}

TEST_F(EventLogTest, OverlongLineIsSkippedWhileReading) {
  // The message alone is 10 bytes over the limit, so the line is too long however its other
  // characters are counted. The event behind it must still be found, which means that reading
  // resumes at the next line.
  const std::string huge(kMaxLineBytes + 10, 'x');
  write_file(log(), "{\"t\":1,\"ev\":\"start\",\"sid\":\"a\",\"msg\":\"" + huge +
                        "\"}\n{\"t\":2,\"ev\":\"stop\",\"sid\":\"a\"}\n");
  auto events = load();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], event(2, Kind::Stop, "a"));
}

TEST_F(EventLogTest, SpecialFilesAreNotRead) {
  fs::create_directories(log().parent_path());
  // A FIFO in the log's place would block a plain open until someone writes to it.
  ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
  // A folder takes the place of the older generation. Opening a folder for reading succeeds, so it
  // is the check for a regular file that turns it away.
  fs::create_directories(log("events.jsonl.1"));
  EXPECT_THAT(load(), IsEmpty());
}

TEST(LatestTest, FoldsOneAgentSession) {
  // Only the first event carries a process id, so pid_at stays at 100 while the later events move
  // `at` on to 300.
  const auto folded = latest({
      event(100, Kind::Start, "s", 7),
      event(200, Kind::Prompt, "s"),
      event(300, Kind::Wait, "s", std::nullopt, "Claude needs your permission to use Bash"),
  });
  ASSERT_EQ(folded.size(), 1u);
  const Latest& l = folded.at("s");
  EXPECT_EQ(l.ev, Kind::Wait);
  EXPECT_EQ(l.since, 300);
  EXPECT_EQ(l.at, 300);
  EXPECT_EQ(l.pid, 7u);
  EXPECT_EQ(l.pid_at, 100);
  EXPECT_EQ(l.pids, (std::map<uint32_t, double>{{7, 100}}));
  EXPECT_EQ(l.msg, "Claude needs your permission to use Bash");
}

TEST(LatestTest, SinceMarksTheChangeOfKind) {
  const auto folded = latest({
      event(1, Kind::Prompt, "s"),
      event(2, Kind::Prompt, "s"),
      event(3, Kind::Prompt, "s"),
  });
  // Repeating a kind moves `at` but not `since`: three prompts at 1, 2 and 3 leave since at 1.
  EXPECT_EQ(folded.at("s").since, 1);
  EXPECT_EQ(folded.at("s").at, 3);
  EXPECT_EQ(folded.at("s").pid_at, 0);
  EXPECT_FALSE(folded.at("s").pid);
}

TEST(LatestTest, MessagesFollowTheirEvents) {
  // The message is returned by value, because the map it is read from is gone once the statement
  // ends.
  auto msg_after = [](std::vector<Event> events) { return latest(events).at("s").msg; };
  const Event wait = event(1, Kind::Wait, "s", std::nullopt, "needs approval");
  EXPECT_EQ(msg_after({wait}), "needs approval");
  EXPECT_EQ(msg_after({wait, event(2, Kind::Stop, "s")}), std::nullopt);
  // "start" and "end" leave the message alone; only "stop" clears it, and a prompt replaces it.
  EXPECT_EQ(msg_after({wait, event(2, Kind::Start, "s")}), "needs approval");
  EXPECT_EQ(msg_after({wait, event(2, Kind::End, "s")}), "needs approval");
  EXPECT_EQ(msg_after({wait, event(2, Kind::Prompt, "s", std::nullopt, "fix it")}), "fix it");
  // A prompt without text also replaces the message, here with none.
  EXPECT_EQ(msg_after({wait, event(2, Kind::Prompt, "s")}), std::nullopt);
}

TEST(LatestTest, KeepsProcessIdsSeenWithinADay) {
  // The last event of "s" is at 90000, so its cut-off is 90000 - 86400 = 3600. Id 1, seen at 0, is
  // dropped, and id 2, last seen at 13600, stays. "other" is measured against its own last event,
  // so its id seen at 0 is kept. The times go back for "other", which does no harm because only
  // the order within one session matters.
  const auto folded = latest({
      event(0, Kind::Start, "s", 1),
      event(10000, Kind::Start, "s", 2),
      event(13600, Kind::Prompt, "s", 2),  // a later time replaces the earlier one of an id
      event(90000, Kind::Stop, "s"),
      event(0, Kind::Start, "other", 3),
  });
  const Latest& l = folded.at("s");
  EXPECT_EQ(l.pids, (std::map<uint32_t, double>{{2, 13600}}));
  EXPECT_EQ(l.pid, 2u);
  EXPECT_EQ(l.pid_at, 13600);
  EXPECT_EQ(folded.at("other").pids, (std::map<uint32_t, double>{{3, 0}}));

  // Exactly one day before the last event still counts.
  EXPECT_EQ(latest({event(0, Kind::Start, "s", 1), event(86400, Kind::Stop, "s")}).at("s").pids,
            (std::map<uint32_t, double>{{1, 0}}));
}

TEST(LatestTest, EventsWithoutSessionIdAreSkipped) {
  EXPECT_THAT(latest({event(1.5, Kind::Stop, "")}), IsEmpty());
  auto folded =
      latest({event(1, Kind::Start, "a"), event(2, Kind::Stop, ""), event(3, Kind::Start, "b")});
  EXPECT_EQ(folded.size(), 2u);
  // The event without a session id at time 2 must not be credited to the session before it.
  EXPECT_EQ(folded.at("a").at, 1);
}

TEST(LatestTest, AnyProcessAlive) {
  Latest l;
  // An entry that never saw a process id matches no live set, whatever the set holds.
  EXPECT_FALSE(l.any_process_alive({1, 2}));
  l.pids = {{5, 1.0}, {6, 2.0}};
  EXPECT_FALSE(l.any_process_alive({}));
  EXPECT_FALSE(l.any_process_alive({1, 2}));
  EXPECT_TRUE(l.any_process_alive({2, 6}));
}

TEST(ProcessListTest, KeepsAgentCliProcesses) {
  // The rows separate the end of a name from the whole of it: "xclaude" counts and "claude-code"
  // does not. Case matters, so "Claude" is left out, and "/bin/claude/" has an empty last
  // component. Ids may carry a plus sign but no minus sign or letters, and must fit in 32 bits. In
  // the last row only the folder has an invalid byte, which does not cost the row.
  const std::vector<std::pair<std::string, PidSet>> cases = {
      {"  4242 /Users/me/.local/bin/claude", {4242}},
      {"  4243 /Applications/Claude.app/Contents/MacOS/Claude", {}},
      {"4244", {}},
      {"", {}},
      {"   ", {}},
      {"12 claude", {12}},
      {"+13 claude", {13}},
      {"14 xclaude", {14}},
      {"15 claude-code", {}},
      {"16 /bin/claude/", {}},
      {"\t17\t claude \r", {17}},
      {"-18 claude", {}},
      {"+ claude", {}},
      {"4294967295 claude", {4294967295u}},
      {"4294967296 claude", {}},
      {"19x claude", {}},
      {"20 node", {}},
      {"21 \xff/claude", {21}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parse_ps(line), want) << line;

  // A listing mixes line endings and has no final line feed; its last row must still be read.
  EXPECT_EQ(parse_ps("    1 init\n  300 claude\r\n  301 /usr/bin/claude\n  302 bash\n303 claude"),
            (PidSet{300, 301, 303}));
}

// A stand-in ps on PATH that records its arguments and prints a fixed listing.
class FakePsTest : public base::testing::HomeTest {
 protected:
  // PATH is replaced, not extended, so the system's own ps cannot be found in place of the script.
  // The script writes its arguments one per line to a file in HOME, then runs `body`.
  void install_ps(const std::string& body) {
    const fs::path bin = home() / "bin";
    write_file(bin / "ps", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/ps-args\"\n" + body);
    fs::permissions(bin / "ps", fs::perms::owner_all);
    path_.emplace("PATH", bin.string());
  }
  // Empty until a test sets PATH, then held for as long as the fixture lives.
  std::optional<base::testing::ScopedEnv> path_;
};

TEST_F(FakePsTest, AliveParsesTheListing) {
  install_ps("printf '    1 init\\n  4242 /home/me/.local/bin/claude\\n   77 claude\\n'\nexit 3\n");
  EXPECT_EQ(alive(), (PidSet{77, 4242}));  // the exit status does not matter
  // Pins the exact arguments, since parse_ps depends on rows without a header that hold the id and
  // then the command.
  EXPECT_EQ(base::testing::read_file(home() / "ps-args"), "-axo\npid=,comm=\n");
}

TEST_F(FakePsTest, NoPsMeansNoLiveProcesses) {
  // The folder is never created, so looking for ps fails and alive() must turn that failure into
  // an empty set.
  path_.emplace("PATH", (home() / "empty").string());
  EXPECT_THAT(alive(), IsEmpty());
}

TEST(AliveTest, FindsARunningAgentCliProcess) {
  // The question goes through sh because `command` is part of the shell, not a program of its own.
  if (!base::run(base::ProcessSpec{.argv = {"sh", "-c", "command -v ps"}}).status.success()) {
    GTEST_SKIP() << "ps is not installed";
  }
  base::testing::TempHome home;
  const fs::path claude = home.path() / "bin" / "claude";
  fs::create_directories(claude.parent_path());
  // A copy of sleep under the name claude makes ps list a harmless process as an agent.
  fs::copy_file("/bin/sleep", claude);
  base::Process agent = base::Process::spawn(base::ProcessSpec{.argv = {claude.string(), "60"}});
  EXPECT_TRUE(alive().contains(static_cast<uint32_t>(agent.pid())));
  agent.kill();
  // Killing a process does not wait until it is gone, so wait() has to come before the second
  // listing.
  agent.wait();
  EXPECT_FALSE(alive().contains(static_cast<uint32_t>(agent.pid())));
}

TEST(BlocksTheTurnTest, AsksForPermissionApprovalOrConfirmation) {
  // The upper-case and capitalised rows show that case is ignored. The last row also asks for the
  // user's attention but holds none of the three words, so it does not count as blocking.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"", false},
      {"Claude needs your permission to use Bash", true},
      {"PERMISSION required", true},
      {"Please approve the plan", true},
      {"Confirm to continue", true},
      {"Claude is waiting for your input", false},
  };
  for (const auto& [msg, want] : cases) {
    EXPECT_EQ(blocks_the_turn(msg), want) << msg.value_or("<none>");
  }
}

}  // namespace
}  // namespace tolva_core::cockpit::events
