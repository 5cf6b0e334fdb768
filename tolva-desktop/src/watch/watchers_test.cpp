// Watching session folders with real inotify: what counts as a change, and how bursts settle.
#include "tolva-desktop/src/watch/watchers.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/process.hpp"
#include "base/testing/inotify.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-desktop/src/pty/testing/recording_sink.hpp"

namespace tolva_desktop::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolva_desktop::testing::RecordingSink;

TEST(IsNoise, ComponentsAnywhereInThePath) {
  struct Case {
    const char* path;
    bool noise;
  };
  for (const auto& [path, noise] : std::vector<Case>{
           {"/w/src/main.rs", false},
           {"/w/.git/index", true},
           {"/w/node_modules/x/y.js", true},
           {"/w/src/target/debug/app", true},
           {"/w/dist", true},
           {"/w/build/out.o", true},
           {"/w/.next/cache", true},
           {"/w/.venv/bin/python", true},
           {"/w/.svelte-kit/x", true},
           {"/w/pkg/__pycache__/m.pyc", true},
           {"/w/src/main.rs~", true},
           {"/w/src/.#main.rs", true},
           {"/w/src/.#", true},
           {"/w/src/.", false},
           {"/w/src/..", false},
           {"/w/.gitignore", false},
           {"/w/builds/x", false},
           {"/w/my-target", false},
           {"/w/~", true},
           // The folder's own location counts as well.
           {"/home/u/build/app/src/main.rs", true},
           // A component that is not UTF-8 is passed over.
           {"/w/\xFF"
            "dist/x",
            false},
           {"relative/src", false},
       }) {
    EXPECT_EQ(is_noise(path), noise) << path;
  }
}

TEST(Settle, OneAnswerPerBurst) {
  const Settle::Clock::time_point t0{};
  Settle settle;
  EXPECT_FALSE(settle.due());
  EXPECT_FALSE(settle.take(t0));
  // Ten changes 10 ms apart fall into the window the first one opened.
  EXPECT_TRUE(settle.note(t0));
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(settle.note(t0 + i * 10ms));
  EXPECT_EQ(settle.due(), t0 + kSettleWindow);
  EXPECT_FALSE(settle.take(t0 + kSettleWindow - 1ms));
  EXPECT_TRUE(settle.take(t0 + kSettleWindow));
  EXPECT_FALSE(settle.take(t0 + kSettleWindow)) << "answered once";
  // A change after the window opens the next one.
  const auto later = t0 + kSettleWindow + 1ms;
  EXPECT_TRUE(settle.note(later));
  EXPECT_EQ(settle.due(), later + kSettleWindow);
}

class WatchersTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    root_ = home() / "wt";
    for (const char* dir : {"src/deep", "node_modules/pkg", ".git", "target", "docs"}) {
      fs::create_directories(root_ / dir);
    }
  }
  // In place, as an editor or a build writes: no temporary file beside it.
  void write(const std::string& rel, const std::string& text = "x") {
    std::ofstream(root_ / rel) << text;
  }
  // Events for the session within `limit`.
  size_t changes_within(std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(limit);
    return sink_.count("worktree:changed");
  }

  fs::path root_;
  RecordingSink sink_;
  Watchers watchers_;
};

TEST_F(WatchersTest, NoiseGivesNoEventAndAChangeGivesOne) {
  watchers_.watch(sink_, "s1", root_);
  write("node_modules/pkg/index.js");
  write(".git/index");
  write("target/app");
  write("src/main.rs~");
  write("src/.#main.rs");
  EXPECT_EQ(changes_within(800ms), 0u);

  write("src/deep/main.rs");
  ASSERT_TRUE(sink_.wait_for_count("worktree:changed", 1, 3s));
  EXPECT_EQ(sink_.named("worktree:changed")[0].payload, R"({"session_id":"s1"})");
  EXPECT_EQ(changes_within(800ms), 1u);
}

TEST_F(WatchersTest, ABurstOfWritesGivesOneEvent) {
  watchers_.watch(sink_, "s1", root_);
  for (int i = 0; i < 10; ++i) {
    write("src/f" + std::to_string(i) + ".txt", std::to_string(i));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(changes_within(1200ms), 1u);
  // A change after the window has closed is a new event.
  write("docs/readme.md");
  EXPECT_TRUE(sink_.wait_for_count("worktree:changed", 2, 3s));
}

TEST_F(WatchersTest, ChangesAtTheTopAndInNewFolders) {
  watchers_.watch(sink_, "s1", root_);
  write("README.md");
  ASSERT_TRUE(sink_.wait_for_count("worktree:changed", 1, 3s));
  // A folder made inside a watched folder is watched from then on.
  fs::create_directories(root_ / "src/new/inner");
  std::this_thread::sleep_for(600ms);
  size_t before = sink_.count("worktree:changed");
  write("src/new/inner/file.txt");
  EXPECT_TRUE(sink_.wait_for_count("worktree:changed", before + 1, 3s));
}

TEST_F(WatchersTest, WatchingAgainReplacesTheWatcher) {
  watchers_.watch(sink_, "s1", root_);
  watchers_.watch(sink_, "s1", root_);
  EXPECT_TRUE(watchers_.watching("s1"));
  write("src/a.txt");
  EXPECT_EQ(changes_within(1000ms), 1u);
}

TEST_F(WatchersTest, AFolderThatIsNotThereLeavesTheEarlierWatcher) {
  watchers_.watch(sink_, "s1", root_);
  fs::path missing = home() / "missing";
  try {
    watchers_.watch(sink_, "s1", missing);
    ADD_FAILURE() << "watched a missing folder";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.what(), "no worktree at " + missing.string());
  }
  write(".git/x");  // not noise-free: still nothing
  write("src/b.txt");
  EXPECT_TRUE(sink_.wait_for_count("worktree:changed", 1, 3s));
}

TEST_F(WatchersTest, UnwatchingStopsTheEvents) {
  watchers_.watch(sink_, "s1", root_);
  watchers_.unwatch("s1");
  watchers_.unwatch("s1");
  watchers_.unwatch("never-watched");
  EXPECT_FALSE(watchers_.watching("s1"));
  write("src/c.txt");
  EXPECT_EQ(changes_within(800ms), 0u);
}

TEST_F(WatchersTest, SessionsAreWatchedApart) {
  fs::path other = home() / "other";
  fs::create_directories(other / "src");
  watchers_.watch(sink_, "a", root_);
  watchers_.watch(sink_, "b", other);
  std::ofstream(other / "src/x") << "x";
  ASSERT_TRUE(sink_.wait_for_count("worktree:changed", 1, 3s));
  EXPECT_EQ(changes_within(600ms), 1u);
  EXPECT_EQ(sink_.named("worktree:changed")[0].payload, R"({"session_id":"b"})");
}

TEST_F(WatchersTest, SessionsOnOneFolderShareItsWatch) {
  watchers_.watch(sink_, "a", root_);
  watchers_.watch(sink_, "b", root_);
  watchers_.unwatch("a");
  write("src/deep/x.txt");
  ASSERT_TRUE(sink_.wait_for_count("worktree:changed", 1, 3s));
  EXPECT_EQ(changes_within(600ms), 1u);
  EXPECT_EQ(sink_.named("worktree:changed")[0].payload, R"({"session_id":"b"})");
}

// Every watched folder is on one inotify instance of the process, each session with its own
// events, and a session let go leaves no watch of its folders behind.
TEST_F(WatchersTest, ManySessionsHoldOneInstance) {
  constexpr int kSessions = 150;
  const size_t before = base::testing::inotify_watches().size();
  std::vector<fs::path> folders;
  for (int i = 0; i < kSessions; ++i) {
    folders.push_back(home() / ("wt-" + std::to_string(i)));
    fs::create_directories(folders.back() / "src" / "deep");
    watchers_.watch(sink_, "s" + std::to_string(i), folders.back());
  }
  auto instances = base::testing::inotify_watches();
  ASSERT_EQ(instances.size(), before + 1);
  std::set<ino_t> watched;
  for (const auto& instance : instances) watched.insert(instance.begin(), instance.end());
  for (const fs::path& folder : folders) {
    for (const fs::path& sub : {folder, folder / "src", folder / "src" / "deep"}) {
      EXPECT_TRUE(watched.contains(base::testing::inode_of(sub))) << sub;
    }
  }

  std::ofstream(folders.back() / "src" / "deep" / "a.txt") << "x";
  ASSERT_TRUE(sink_.wait_for_count("worktree:changed", 1, 3s));
  std::ofstream(folders.front() / "b.txt") << "x";
  ASSERT_TRUE(sink_.wait_for_count("worktree:changed", 2, 3s));
  const auto events = sink_.named("worktree:changed");
  EXPECT_EQ(events[0].payload, R"({"session_id":"s149"})");
  EXPECT_EQ(events[1].payload, R"({"session_id":"s0"})");

  for (int i = 0; i < kSessions; ++i) watchers_.unwatch("s" + std::to_string(i));
  for (const auto& instance : base::testing::inotify_watches()) {
    for (const fs::path& folder : folders) {
      EXPECT_FALSE(instance.contains(base::testing::inode_of(folder))) << folder;
    }
  }
}

}  // namespace
}  // namespace tolva_desktop::watch

namespace tolva_desktop::watch {
namespace {

// `git checkout` of another branch, or `rm -rf src` and back: the folder made again is watched.
TEST_F(WatchersTest, ATopLevelFolderMadeAgainIsWatched) {
  watchers_.watch(sink_, "s1", root_);
  fs::remove_all(root_ / "src");
  fs::create_directories(root_ / "src/deep");
  std::this_thread::sleep_for(800ms);
  const size_t before = sink_.count("worktree:changed");
  write("src/deep/main.rs");
  EXPECT_TRUE(sink_.wait_for_count("worktree:changed", before + 1, 3s));
  // And a new top-level folder, with what it holds when it is made.
  fs::create_directories(root_ / "lib/inner");
  std::this_thread::sleep_for(800ms);
  const size_t after = sink_.count("worktree:changed");
  write("lib/inner/a.rs");
  EXPECT_TRUE(sink_.wait_for_count("worktree:changed", after + 1, 3s));
  EXPECT_EQ(sink_.count("worktree:partial"), 0u);
}

TEST_F(WatchersTest, LinksAreNotFollowedOutOfTheFolder) {
  const fs::path outside = home() / "outside";
  fs::create_directories(outside / "sub");
  fs::create_directory_symlink(outside, root_ / "usr");
  fs::create_directory_symlink(outside / "sub", root_ / "src" / "linked");
  watchers_.watch(sink_, "s1", root_);
  std::ofstream(outside / "sub" / "file") << "x";
  std::ofstream(outside / "top") << "x";
  EXPECT_EQ(changes_within(1000ms), 0u);
  write("src/deep/main.rs");
  EXPECT_TRUE(sink_.wait_for_count("worktree:changed", 1, 3s));
}

// The system's limits are lowered for one test alone: inside a user namespace of its own, whose
// limits (/proc/sys/user/max_inotify_watches, max_inotify_instances) count only its own use. The
// machine's limits, which every program of the user shares, are never touched.
constexpr const char* kInNamespace = "TOLVA_TEST_WATCH_NAMESPACE";

// Runs the tests of `filter` in this test binary inside a user namespace of their own.
void expect_passes_in_namespace(const std::string& filter) {
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "runs outside the namespace";
  base::ProcessSpec spec;
  // /proc/self/exe of unshare is unshare: the test's own binary, by its path.
  spec.argv = {"unshare", "-U", "-r", fs::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=" + filter};
  spec.env[kInNamespace] = "1";
  base::Output out;
  try {
    out = base::run(spec);
  } catch (const base::Error& e) {
    GTEST_SKIP() << "unshare: " << e.what();
  }
  if (!out.status.success() && out.out.find("[ RUN") == std::string::npos) {
    GTEST_SKIP() << "no user namespace here: " << out.err;
  }
  EXPECT_TRUE(out.status.success()) << out.out << out.err;
  EXPECT_NE(out.out.find("[  PASSED  ] 1 test"), std::string::npos) << out.out << out.err;
}

TEST(WatchBudget, ChangesPastTheBudgetAreStillNoticedAndSaidOnce) {
  expect_passes_in_namespace("WatchBudgetInNamespace.*");
}

TEST(InstanceLimit, WatchingLeavesInstancesToOthersAndSaysWhenItHasNone) {
  expect_passes_in_namespace("InstanceLimitInNamespace.*");
}

// Whether another process can make an inotify instance now.
bool another_process_makes_an_instance() {
  const pid_t child = ::fork();
  if (child == 0) _exit(::inotify_init1(IN_CLOEXEC) >= 0 ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(InstanceLimitInNamespace, Inner) {
  if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs inside its namespace only";
  base::testing::TempHome home;
  std::ofstream("/proc/sys/user/max_inotify_instances") << "2\n";
  RecordingSink sink;
  Watchers watchers;
  std::vector<fs::path> folders;
  for (int i = 0; i < 150; ++i) {
    folders.push_back(home.path() / ("wt-" + std::to_string(i)));
    fs::create_directories(folders.back() / "src");
    watchers.watch(sink, "s" + std::to_string(i), folders.back());
  }
  EXPECT_EQ(base::testing::inotify_watches().size(), 1u);
  EXPECT_TRUE(another_process_makes_an_instance());

  // Another program takes the last instance: a watch that needs one of its own says so.
  const int taken = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(taken, 0);
  EXPECT_FALSE(another_process_makes_an_instance()) << "the limit holds";
  Watchers late;
  try {
    late.watch(sink, "late", folders.front());
    ADD_FAILURE() << "watched with no instance to be had";
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "could not start a worktree watcher: Too many open files"))
        << e.what();
  }
  EXPECT_FALSE(late.watching("late"));
  // The watches already made go on, and the late one starts once an instance is free.
  std::ofstream(folders[75] / "src" / "a.txt") << "x";
  EXPECT_TRUE(sink.wait_for_count("worktree:changed", 1, 3s));
  ::close(taken);
  late.watch(sink, "late", folders.front());
  EXPECT_TRUE(late.watching("late"));
}

TEST(WatchBudgetInNamespace, Inner) {
  if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs inside its namespace only";
  base::testing::TempHome home;
  std::ofstream("/proc/sys/user/max_inotify_watches") << "6\n";
  const fs::path root = home.path() / "wt";
  // Nine folders and the folder itself, for six watches.
  for (const char* dir : {"src/one", "src/two", "docs/guide/deep", "more", "lib/a", "lib/b"}) {
    fs::create_directories(root / dir);
  }
  RecordingSink sink;
  Watchers watchers;
  ::testing::internal::CaptureStderr();
  watchers.watch(sink, "s1", root);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tolva: watching " + root.string() + " is partial: "), std::string::npos)
      << err;
  EXPECT_NE(err.find("the system's limit of inotify watches is reached"), std::string::npos) << err;
  EXPECT_EQ(err.find("tolva:", 1), std::string::npos) << "said once: " << err;
  ASSERT_EQ(sink.count("worktree:partial"), 1u);
  auto partial = sink.named("worktree:partial")[0].json();
  EXPECT_EQ(partial["session_id"], "s1");
  const fs::path left_out = partial["folder"].get<std::string>();

  // A change in a folder past the budget is found on the next look, and so is one anywhere.
  std::ofstream(left_out / "file.txt") << "x";
  ASSERT_TRUE(sink.wait_for_count("worktree:changed", 1, 15s));
  size_t seen = 1;
  for (const char* dir : {"src/one", "src/two", "docs/guide/deep", "more", "lib/a", "lib/b"}) {
    std::this_thread::sleep_for(600ms);
    seen = sink.count("worktree:changed");
    std::ofstream(root / dir / "page.md") << dir;
    EXPECT_TRUE(sink.wait_for_count("worktree:changed", seen + 1, 15s)) << dir;
  }
  // Noise there is still noise.
  std::this_thread::sleep_for(600ms);
  seen = sink.count("worktree:changed");
  std::ofstream(left_out / "page.md~") << "z";
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  EXPECT_EQ(sink.count("worktree:changed"), seen);
  EXPECT_EQ(sink.count("worktree:partial"), 1u);
}

}  // namespace
}  // namespace tolva_desktop::watch
