// Watching session folders with real inotify: what counts as a change, and how bursts settle.
#include "tolva-desktop/src/watch/watchers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/process.hpp"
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

TEST(WaitForSettle, OneAnswerPerBurst) {
  SignalChannel signals;
  std::thread burst([&] {
    for (int i = 0; i < 10; ++i) {
      signals.send(Signal{});
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_TRUE(wait_for_settle(signals));
  burst.join();
  EXPECT_EQ(signals.size(), 0u) << "the whole burst was taken";
  signals.send(Signal{});
  signals.close();
  EXPECT_TRUE(wait_for_settle(signals)) << "what was sent before the close still counts";
  EXPECT_FALSE(wait_for_settle(signals));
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

// The watch budget is lowered for this test alone: inside a user namespace of its own, whose
// limit (/proc/sys/user/max_inotify_watches) counts only its own watches. The machine's limit,
// which every program of the user shares, is never touched.
constexpr const char* kInNamespace = "TOLVA_TEST_WATCH_NAMESPACE";

TEST(WatchBudget, ChangesPastTheBudgetAreStillNoticedAndSaidOnce) {
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "runs outside the namespace";
  base::ProcessSpec spec;
  spec.argv = {"unshare", "-U", "-r", "/proc/self/exe", "--gtest_filter=WatchBudgetInNamespace.*"};
  // /proc/self/exe of unshare is unshare: the test's own binary, by its path.
  spec.argv[3] = fs::read_symlink("/proc/self/exe").string();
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
