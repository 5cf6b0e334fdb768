// What the converge engine reads out of a worktree an agent or a cloned repository controls: a
// manifest that is a link to /dev/zero, a FIFO or a file outside, untracked links to such things
// in this and another checkout. Each read must end at once, hold little memory, and skip the
// entry as an unreadable file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/src/ids.hpp"
#include "base/testing/bounded.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/converge/checks.hpp"
#include "tolva-core/src/converge/loop_run.hpp"
#include "tolva-core/src/converge/outside.hpp"
#include "tolva-core/src/converge/triage.hpp"
#include "tolva-core/src/converge/verify.hpp"
#include "tolva-core/src/converge/writeset.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::write_file;

// Far below what reading /dev/zero whole, or holding a huge file, would take; far above what a
// few git runs and hashes need.
constexpr uint64_t kMemoryBound = uint64_t{512} << 20;
constexpr std::chrono::seconds kTimeBound{60};

// Runs `body` under the time bound and checks that the memory held did not grow past the bound.
void bounded(std::string_view what, const std::function<void()>& body) {
  const uint64_t before = base::testing::rss_bytes();
  base::testing::within(kTimeBound, what, body);
  const uint64_t peak = base::testing::peak_rss_bytes();
  EXPECT_LT(peak, before + kMemoryBound) << what << ": peak " << peak << ", before " << before;
}

class WorktreeReadsTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    repo_ = fs::canonical(base::testing::make_git_repo(home() / "repo"));
    write_file(home() / "elsewhere" / "package.json", R"({"scripts":{"test":"steal"}})");
    write_file(repo_ / "src" / "app.js", "function add(a, b) {\n  return a - b;\n}\n");
    // Committed as a link to /dev/zero, as a cloned repository may hold it.
    fs::create_symlink("/dev/zero", repo_ / "package.json");
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-qm", "manifest"});
  }

  // Untracked entries no read may follow: links to /dev/zero, to a FIFO and to a file outside.
  void add_traps(const fs::path& tree) {
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", tree / "pipe.txt");
    fs::create_symlink("/dev/zero", tree / "zero.txt");
    fs::create_symlink(home() / "elsewhere" / "package.json", tree / "out.json");
  }

  fs::path repo_;
};

TEST_F(WorktreeReadsTest, DiscoverySkipsManifestsThatAreNoRegularFileInside) {
  const fs::path fifo_tree = home() / "fifo";
  fs::create_directories(fifo_tree);
  ASSERT_EQ(::mkfifo((fifo_tree / "package.json").c_str(), 0600), 0);
  const fs::path linked_out = home() / "out";
  fs::create_directories(linked_out);
  fs::create_symlink(home() / "elsewhere" / "package.json", linked_out / "package.json");
  fs::create_symlink(home() / "elsewhere" / "package.json", linked_out / "Cargo.toml");
  const fs::path linked_fifo = home() / "linked-fifo";
  fs::create_directories(linked_fifo);
  ASSERT_EQ(::mkfifo((linked_fifo / "pipe").c_str(), 0600), 0);
  fs::create_symlink("pipe", linked_fifo / "package.json");

  for (const fs::path& tree : {repo_, fifo_tree, linked_out, linked_fifo}) {
    bounded("discovery in " + tree.string(), [&] {
      EXPECT_EQ(npm_scripts(tree), std::nullopt) << tree;
      EXPECT_TRUE(discover_commands(tree).empty()) << tree;
      EXPECT_EQ(read_source(tree, "package.json"), std::nullopt) << tree;
    });
  }
}

TEST_F(WorktreeReadsTest, SnapshotsAndBaselinesSkipWhatTheyMustNotRead) {
  add_traps(repo_);
  bounded("write set", [&] {
    Snapshot snapshot = WriteSet::snapshot(repo_);
    // A link not followed is taken as git takes it, by the text it points by; so an untouched
    // one is not counted as written below.
    for (const char* name : {"pipe.txt", "zero.txt", "out.json"}) {
      ASSERT_TRUE(snapshot.untracked.contains(name)) << name;
      EXPECT_EQ(snapshot.untracked.at(name),
                base::sha256_hex24("symlink " + fs::read_symlink(repo_ / name).string()))
          << name;
    }
    write_file(repo_ / "src" / "new.js", "one\ntwo\n");
    WriteSet written = WriteSet::since(repo_, snapshot);
    EXPECT_EQ(written.added, 2u);
    EXPECT_EQ(written.paths, std::vector<std::string>{"src/new.js"});
  });
  bounded("check baseline", [&] {
    // Outside git the walk sees the FIFO itself, under a check configuration's name too.
    const fs::path plain = home() / "plain";
    fs::create_directories(plain);
    ASSERT_EQ(::mkfifo((plain / "Makefile").c_str(), 0600), 0);
    write_file(plain / "tox.ini", "[tox]\n");
    EXPECT_EQ(CheckBaseline::capture(plain).hashes.size(), 1u);
    EXPECT_TRUE(CheckBaseline::capture(repo_).hashes.empty());
  });
}

TEST_F(WorktreeReadsTest, OtherCheckoutsAreWatchedWithoutReadingThroughTheirLinks) {
  const fs::path other = home() / "other";
  git(repo_, {"worktree", "add", "-q", "-b", "other", other.string()});
  add_traps(other);
  bounded("outside writes", [&] {
    OutsideState before = OutsideState::capture(repo_);
    EXPECT_TRUE(before.changed_since().empty());
    // A link turned to point elsewhere is still a write there, though it is never read.
    fs::remove(other / "zero.txt");
    fs::create_symlink("/dev/urandom", other / "zero.txt");
    EXPECT_EQ(before.changed_since(),
              std::vector<std::string>{fs::canonical(other).string() + "/zero.txt"});
  });
}

// The whole loop over such a repository, with another session's checkout beside it: discovery,
// the baseline, triage's source reads, the write set and the outside-writes watch all run.
class ScriptedReviewer : public Reviewer {
 public:
  ReviewOutcome review(const fs::path&) override {
    if (reviews_++ > 0) return {};
    return ReviewOutcome{{Finding{1, "LOW", "package.json", "Check the scripts."},
                          Finding{1, "LOW", "pipe.txt", "A pipe."}},
                         "s",
                         "APPROVE"};
  }
  std::optional<double> spent_usd() const override { return std::nullopt; }
  std::optional<pelrin_core::backend::ReviewEffort> effort() const override { return std::nullopt; }

 private:
  int reviews_ = 0;
};

class WritingFixer : public Fixer {
 public:
  void apply(const fs::path& worktree, const std::vector<Finding>&) override {
    write_file(worktree / "src" / "fixed.js", "fixed\n");
  }
  std::optional<double> spent_usd() const override { return std::nullopt; }
};

TEST_F(WorktreeReadsTest, AConvergeRunEndsOnSuchARepository) {
  add_traps(repo_);
  const fs::path other = home() / "other";
  git(repo_, {"worktree", "add", "-q", "-b", "other", other.string()});
  add_traps(other);
  bounded("converge run", [&] {
    ConvergeRun run;
    run.worktree = repo_;
    run.repo = repo_;
    run.config.max_rounds = 2;
    run.reviewer = std::make_unique<ScriptedReviewer>();
    run.fixer = std::make_unique<WritingFixer>();
    std::vector<LedgerRow> rows;
    ConvergeOutcome outcome = run_converge(
        std::move(run),
        [&](const LedgerRow& row, const std::vector<QueueItem>&) { rows.push_back(row); });
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].verify, VerifyStatus::NoChecks);  // package.json gave no scripts
  });
}

}  // namespace
}  // namespace tolva_core::converge
