#include "tolva-core/src/cockpit/live_index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/cockpit/liveness.hpp"
#include "tolva-core/src/cockpit/testing/agent_evidence.hpp"
#include "tolva-core/src/worktree/layout.hpp"

namespace tolva_core::cockpit {

// gtest finds it beside the type.
void PrintTo(const AgentLive& a, std::ostream* os) {
  *os << "{code " << int(a.live_code) << ", tokens "
      << (a.ctx_tokens ? std::to_string(*a.ctx_tokens) : "none") << ", window "
      << (a.ctx_window ? std::to_string(*a.ctx_window) : "none") << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::append_event;
using testing::StandInPs;
using testing::TranscriptSeed;
using testing::write_transcript;

class LiveIndexTest : public base::testing::HomeTest {
 protected:
  // The root is asked for on each call and follows HOME, so the path takes whatever spelling HOME
  // has at that moment. Calling it again with the same name gives the same folder, which lets
  // tests use it for lookups too.
  fs::path worktree(const std::string& name) {
    fs::path folder = worktree::worktrees_root() / "app-1a2b3c" / name;
    fs::create_directories(folder);
    return folder;
  }
};

TEST_F(LiveIndexTest, JoinsTranscriptsHookEventsAndLiveProcesses) {
  // Process 7 is listed and 9 is not. That difference alone lets the agents below that named 7
  // count as alive and the one that named 9 as gone.
  StandInPs ps(home(), "    1 init\n    7 /usr/local/bin/claude\n");
  const fs::path running = worktree("s1"), gone = worktree("s2"), unknown = worktree("s3"),
                 waiting = worktree("s4");
  // This repository lies outside the worktrees root, so gather reaches it only through the
  // `.adopted` file written next, which holds its path.
  const fs::path adopted = base::testing::make_git_repo(home() / "src" / "mine");
  base::testing::write_file(worktree::worktrees_root() / "app-1a2b3c" / "s5.adopted",
                            adopted.string());
  write_transcript(home(), {.cwd = running.string(), .sid = "a1"});
  // Without a model there is no context window to report, but the usage record still yields 100 +
  // 3000 = 3100 tokens.
  write_transcript(home(), {.cwd = gone.string(), .sid = "b2", .model = std::nullopt});
  // No event is appended for c3, so its code must be kNoRecord while the figures from its
  // transcript, 5 + 0 tokens, still come through.
  write_transcript(home(), {.cwd = unknown.string(),
                            .sid = "c3",
                            .model = "claude-sonnet-4-5[1m]",
                            .input_tokens = 5,
                            .cache_read_tokens = 0});
  // The wait is logged at 400 and the grace is 5 seconds, so a write at 402 is not past 405 and
  // the agent still counts as waiting.
  write_transcript(home(), {.cwd = waiting.string(), .sid = "d4", .mtime = 402});
  write_transcript(home(), {.cwd = adopted.string(), .sid = "e5", .size = 1000});
  // This folder is under neither the worktrees root nor an adopted worktree, so it must stay out
  // of the index.
  write_transcript(home(), {.cwd = "/elsewhere/project", .sid = "f6"});
  append_event(home(), 100, "start", "a1", 7);
  append_event(home(), 200, "prompt", "a1", 7);
  append_event(home(), 100, "start", "b2", 9);
  append_event(home(), 300, "end", "b2", 9);
  append_event(home(), 400, "wait", "d4", 7, "Claude needs your permission to use Bash");
  // With no process id, this event leaves the process list no say: the start alone makes the agent
  // idle.
  append_event(home(), 100, "start", "e5");

  const LiveIndex index = LiveIndex::gather();

  struct Case {
    fs::path folder;
    AgentLive want;
  };
  const Case cases[] = {
      {running, {liveness::kRunning, 3100, 200000}},
      {gone, {liveness::kGone, 3100, std::nullopt}},  // no model named
      {unknown, {liveness::kNoRecord, 5, 1000000}},
      {waiting, {liveness::kWaiting, 3100, 200000}},
      // A transcript within the head window has no usage or model figures.
      {adopted, {liveness::kIdle, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    const AgentLive* found = index.find(c.folder);
    // Stops the test here on a missing folder, since the next line dereferences the pointer.
    ASSERT_NE(found, nullptr) << c.folder;
    EXPECT_EQ(*found, c.want) << c.folder;
  }
  EXPECT_EQ(index.find("/elsewhere/project"), nullptr);
}

// Both transcripts name one folder. gather visits the newest first and insert keeps the first
// entry, so the whole result must come from "new": idle after its stop and 2 + 0 tokens. Had "old"
// won, its prompt would read as running with 3001 tokens.
TEST_F(LiveIndexTest, NewestTranscriptDecidesAFolder) {
  StandInPs ps(home(), "");
  const fs::path folder = worktree("s1");
  write_transcript(home(),
                   {.cwd = folder.string(), .sid = "old", .input_tokens = 1, .mtime = 1000});
  write_transcript(home(), {.cwd = folder.string(),
                            .sid = "new",
                            .model = "claude-haiku-4",
                            .input_tokens = 2,
                            .cache_read_tokens = 0,
                            .mtime = 2000});
  append_event(home(), 10, "stop", "new");
  append_event(home(), 10, "prompt", "old");

  LiveIndex index = LiveIndex::gather();  // find() points into it
  const AgentLive* found = index.find(folder);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, (AgentLive{liveness::kIdle, 2, 200000}));
}

TEST_F(LiveIndexTest, OnlyTheExactFolderMatches) {
  StandInPs ps(home(), "");
  const fs::path folder = worktree("s1");
  fs::create_directories(folder / "sub");
  // Only the child folder has a transcript. It lies under the scanned root, so it is indexed, but
  // looking up its parent must not find it.
  write_transcript(home(), {.cwd = (folder / "sub").string(), .sid = "a1"});

  const LiveIndex index = LiveIndex::gather();
  EXPECT_EQ(index.find(folder), nullptr);
  EXPECT_NE(index.find(folder / "sub"), nullptr);
}

// The agent CLI records the real folder it runs in; a HOME reached through a link names the
// same worktree by another path.
TEST_F(LiveIndexTest, LinkedHomeMatchesTheRealFolder) {
  const fs::path real_home = home() / "real";
  const fs::path linked_home = home() / "linked";
  fs::create_directories(real_home);
  fs::create_directory_symlink(real_home, linked_home);
  // From here on worktrees_root builds its paths through the link, while the files land in the
  // real folder.
  base::testing::ScopedEnv env("HOME", linked_home.string());
  StandInPs ps(linked_home, "");

  const fs::path folder = worktree("s1");  // under the linked HOME
  // Guards the premise: if the folder didn't carry the linked spelling, the lookups below would
  // pass without any link being resolved.
  ASSERT_EQ(folder.string().rfind(linked_home.string(), 0), 0u);
  const fs::path real_folder = fs::canonical(folder);
  // The project folder is named after the real path, which the linked root's spelling doesn't
  // match. It is scanned because scanned_folders adds the canonical form of each root.
  write_transcript(linked_home, {.cwd = real_folder.string(), .sid = "a1"});
  // And an agent whose recorded folder is the linked spelling, found by the real one.
  const fs::path other = worktree("s2");
  // The reverse case: insert has to canonicalise the recorded folder, or the lookup by real path
  // below would miss it.
  write_transcript(linked_home, {.cwd = other.string(), .sid = "b2"});

  const LiveIndex index = LiveIndex::gather();
  EXPECT_NE(index.find(folder), nullptr);
  EXPECT_NE(index.find(real_folder), nullptr);
  EXPECT_NE(index.find(fs::canonical(other)), nullptr);
}

// Only an agent whose events named its process can be told apart by the process list.
TEST_F(LiveIndexTest, ProcessesAreListedOnlyForAgentsWhoseEventsNamedOne) {
  StandInPs ps(home(), "    7 claude\n");
  const fs::path quiet = worktree("s1"), named = worktree("s2");
  write_transcript(home(), {.cwd = quiet.string(), .sid = "a1"});
  append_event(home(), 100, "prompt", "a1");
  EXPECT_EQ(LiveIndex::gather().find(quiet)->live_code, liveness::kRunning);
  EXPECT_EQ(ps.runs(), 0u);

  write_transcript(home(), {.cwd = named.string(), .sid = "b2"});
  append_event(home(), 100, "prompt", "b2", 7);
  // An end with no live process would read as gone. The idle code expected below therefore shows
  // that the list was read and process 7 found in it.
  append_event(home(), 200, "end", "b2", 7);
  const LiveIndex index = LiveIndex::gather();
  EXPECT_EQ(index.find(named)->live_code, liveness::kIdle) << "its process is still there";
  // The count covers both gathers in this test: none for the first and one for the second.
  EXPECT_EQ(ps.runs(), 1u);
}

// Events alone make no entry. Agents come from transcripts, and without one gather returns before
// it loads the log.
TEST_F(LiveIndexTest, NothingToReadGivesAnEmptyIndex) {
  StandInPs ps(home(), "    7 claude\n");
  append_event(home(), 100, "start", "a1", 7);
  EXPECT_TRUE(LiveIndex::gather().agents().empty());
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The function holds a pointer to this clock, so it sees every later change to `now` and must
  // not outlive the object.
  LiveIndex::Clock fn() {
    return [this] { return now; };
  }
};

TEST_F(LiveIndexTest, CacheKeepsAnIndexForOneAndAHalfSeconds) {
  StandInPs ps(home(), "");
  write_transcript(home(), {.cwd = worktree("s1").string(), .sid = "a1"});
  LiveCache cache;
  ManualClock clock;

  auto first = LiveIndex::cached(cache, clock.fn());
  ASSERT_NE(first->find(worktree("s1")), nullptr);
  write_transcript(home(), {.cwd = worktree("s2").string(), .sid = "b2"});

  // One nanosecond short of the lifetime, so the stored index is still served. A hit does not
  // renew the stored time, so the steps below all count from the first build.
  clock.now += std::chrono::nanoseconds(1'499'999'999);
  EXPECT_EQ(LiveIndex::cached(cache, clock.fn()), first);
  clock.now -= std::chrono::seconds(10);  // a clock that goes back reads as no time passed
  EXPECT_EQ(LiveIndex::cached(cache, clock.fn()), first);

  // Undoes the step back and adds the missing nanosecond. The age is now exactly 1.5 s, and since
  // the cache asks for strictly less, this call rebuilds.
  clock.now += std::chrono::seconds(10) + std::chrono::nanoseconds(1);  // 1.5 s exactly
  auto second = LiveIndex::cached(cache, clock.fn());
  // `first` still owns its index, so the new one cannot have been given the same address and the
  // comparison of pointers is sound.
  EXPECT_NE(second, first);
  EXPECT_NE(second->find(worktree("s2")), nullptr);
  EXPECT_EQ(first->find(worktree("s2")), nullptr);  // the replaced index is still whole
  EXPECT_EQ(LiveIndex::cached(cache, clock.fn()), second);
}

TEST_F(LiveIndexTest, CallersOfAStaleCacheShareOneBuild) {
  StandInPs ps(home(), "");
  for (int i = 0; i < 20; ++i) {
    write_transcript(home(), {.cwd = worktree("s" + std::to_string(i)).string(),
                              .sid = "t" + std::to_string(i)});
  }
  LiveCache cache;
  ManualClock clock;  // never moves: every caller either waits for the build or reuses it
  std::vector<std::shared_ptr<const LiveIndex>> got(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread spins until `go` so that the calls start close together, and writes only its own
    // slot of `got`, which needs no lock because the slots are read after the joins.
    callers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      got[i] = LiveIndex::cached(cache, clock.fn());
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  // One shared pointer for all eight shows that no caller got an index from a second build,
  // whether it waited or came after the store.
  for (const auto& index : got) EXPECT_EQ(index, got[0]);
}

TEST(CanonicalFolderTest, ResolvesWhatExists) {
  base::testing::TempHome home;
  // The temporary home may itself be reached through a link, so the expected texts start from its
  // resolved path.
  const fs::path real = fs::canonical(home.path());
  fs::create_directories(real / "a");
  fs::create_directory_symlink(real / "a", real / "link");
  struct Case {
    std::string given, want;
  };
  // Covers a link, a link followed by parts that don't exist (kept as they are after the resolved
  // prefix), a trailing slash, and dot segments: "a/./.." steps back to the root before "/a" is
  // added. Relative and empty texts are not absolute and come back unchanged.
  const Case cases[] = {
      {(real / "link").string(), (real / "a").string()},
      {(real / "link" / "missing" / "deeper").string(),
       (real / "a" / "missing" / "deeper").string()},
      {(real / "a" / "").string(), (real / "a").string()},
      {(real / "a" / "." / "..").string() + "/a", (real / "a").string()},
      {"relative/folder", "relative/folder"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_folder(c.given), c.want) << c.given;
}

}  // namespace
}  // namespace tolva_core::cockpit
