// session_context against real repositories, worktrees and session records in a temporary HOME.
// Cases without a session read the process-wide project root, so they run in a child.
#include "tolva-desktop/src/commands/support/session_context.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/testing/bounded.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::make_git_repo;
using base::testing::write_file;
using tolva_core::converge::LedgerRow;
using tolva_core::converge::Recurrent;
using tolva_core::converge::RecurrentFinding;
using tolva_core::converge::VerifyStatus;
using tolva_core::session::SessionManager;

// The clock handed to session_context in the direct calls. File times are set relative to it, so
// an expected age is an exact number whatever the real time is.
constexpr time_t kNow = 1'800'000'000;

// Sets access and modification time to a whole second. ASSERT_EQ returns only from this helper, so
// after a failure the calling test still runs on.
void set_mtime(const fs::path& file, time_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

base::Time at(time_t sec) { return base::Time(std::chrono::seconds(sec)); }

// Fills the three fields these tests vary; the rest of the row keeps its defaults.
LedgerRow row(uint64_t round, Recurrent recurrent, VerifyStatus verify) {
  LedgerRow r;
  r.round = round;
  r.recurrent = std::move(recurrent);
  r.verify = verify;
  return r;
}

class SessionContextTest : public base::testing::HomeTest {
 protected:
  // The build files are committed, not just written, so that a session worktree checks them out
  // and starts with nothing uncommitted.
  SessionContextTest() {
    repo_ = fs::canonical(make_git_repo(home() / "src" / "shop"));
    // Cargo (lint, lint, test), npm (lint, test, build) and pytest (test), in that order.
    write_file(repo_ / "Cargo.toml", "[package]\nname = \"shop\"\n");
    // The scripts stand in another order than the expected lint, test, build, so a result that
    // followed the file's order would fail.
    write_file(repo_ / "package.json",
               R"({"scripts":{"build":"vite build","test":"vitest","lint":"eslint ."}})");
    write_file(repo_ / "pyproject.toml", "[project]\nname = \"shop\"\n");
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-q", "-m", "build files"});
  }

  // Stores a session rooted at repo_ and gives its id. With `converge` false the rows are dropped
  // and the session has no converge data at all, which differs from an empty ledger.
  std::string seed(std::vector<LedgerRow> rows, bool converge = true) {
    SessionManager store;
    std::string id = store.create_session(std::string("work")).id;
    store.set_project_root(id, repo_);
    if (converge) {
      auto data = store.get_session(id);
      data.converge.emplace();
      data.converge->ledger.rows = std::move(rows);
      store.save_session_data(data);
    }
    return id;
  }

  static std::string json(const SessionContext& c) { return base::json::to_compact(c); }

  fs::path repo_;
};

// Equal neighbours merge into one entry: Cargo's lint, lint, test gives lint, test, so seven
// checks become six names. Repeats that are not adjacent stay.
constexpr const char* kChecks = R"("checks":["lint","test","lint","test","build","test"])";

// Rounds 2 and 4 are the ones with recurrences: two listed findings plus a bare count of 3 give 5,
// spanning rounds 2 to 4. The verify fact names round 4 although every round failed. Three paths
// changed, and the newest readable time, kNow - 30, gives the age 30 rather than 100.
TEST_F(SessionContextTest, ReportsRecurrenceVerifyAndUncommittedWork) {
  std::string id = seed({
      row(1, Recurrent{uint64_t{0}}, VerifyStatus::Failed),
      row(2, Recurrent{std::vector<RecurrentFinding>{{"a", "x.rs", {}}, {"b", "y.rs", "f"}}},
          VerifyStatus::Failed),
      row(3, Recurrent{uint64_t{0}}, VerifyStatus::Failed),
      row(4, Recurrent{uint64_t{3}}, VerifyStatus::Failed),
  });
  const fs::path tree = tolva_core::worktree::WorktreeManager(repo_).ensure(id);
  write_file(tree / "README.md", "changed\n");
  write_file(tree / "new.txt", "new\n");
  fs::remove(tree / "Cargo.toml");  // counted, but has no time to read
  // Times are set after the writes, since writing a file would move its time to the real clock.
  set_mtime(tree / "README.md", kNow - 100);
  set_mtime(tree / "new.txt", kNow - 30);

  const std::string branch = "tolva/session-" + id;
  // The whole text is compared, so key order and the explicit nulls are part of what the page can
  // rely on.
  EXPECT_EQ(json(session_context(id, at(kNow))),
            R"({"repo":"shop","branch":")" + branch + R"(",)" + kChecks +
                R"(,"facts":[)"
                R"({"kind":"recurrent","count":5,"from_round":2,"to_round":4,"age_secs":null,)"
                R"("detail":null},)"
                R"({"kind":"verify-fail","count":0,"from_round":4,"to_round":null,)"
                R"("age_secs":null,"detail":null},)"
                R"({"kind":"uncommitted","count":3,"from_round":null,"to_round":null,)"
                R"("age_secs":30,"detail":")" +
                branch + R"("}]})");
}

// Round 1 fails in each case, so a fact taken from an older row would show up when the last row is
// TimedOut or Skipped and no fact is wanted. Round 7 follows round 1 directly, which tells the
// row's own round number from its position.
TEST_F(SessionContextTest, VerifyFactFollowsTheLastRow) {
  struct Case {
    VerifyStatus last;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {VerifyStatus::Passed, "verify-pass"},        {VerifyStatus::Failed, "verify-fail"},
      {VerifyStatus::NoChecks, "verify-no-checks"}, {VerifyStatus::TimedOut, std::nullopt},
      {VerifyStatus::Skipped, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string id = seed({row(1, Recurrent{uint64_t{0}}, VerifyStatus::Failed),
                           row(7, Recurrent{uint64_t{0}}, c.last)});
    SessionContext got = session_context(id, at(kNow));
    std::vector<ContextFact> want;
    if (c.kind) want.push_back(ContextFact{.kind = *c.kind, .from_round = 7});
    EXPECT_EQ(got.facts, want) << int(c.last);  // no recurrences: no recurrent fact
    // No worktree was made for these sessions, so there is no branch to name.
    EXPECT_EQ(got.branch, std::nullopt);
  }
}

// One session has an untouched worktree and an empty ledger, the other has neither worktree nor
// converge data. Both must give the same text: a worktree without changes does not even report its
// branch.
TEST_F(SessionContextTest, CleanOrMissingWorktreeHasNoUncommittedFact) {
  std::string clean = seed({});
  tolva_core::worktree::WorktreeManager(repo_).ensure(clean);
  std::string none = seed({}, false);
  for (const std::string& id : {clean, none}) {
    EXPECT_EQ(json(session_context(id, at(kNow))),
              std::string(R"({"repo":"shop","branch":null,)") + kChecks + R"(,"facts":[]})");
  }
}

// The file is 60 seconds ahead of the clock, as after a clock change. It still counts as a change,
// but its age is left empty instead of turning negative or wrapping round.
TEST_F(SessionContextTest, ChangesNewerThanNowHaveNoAge) {
  std::string id = seed({}, false);
  const fs::path tree = tolva_core::worktree::WorktreeManager(repo_).ensure(id);
  write_file(tree / "README.md", "changed\n");
  set_mtime(tree / "README.md", kNow + 60);

  SessionContext got = session_context(id, at(kNow));
  ASSERT_EQ(got.facts.size(), 1u);
  EXPECT_EQ(got.facts[0].kind, "uncommitted");
  EXPECT_EQ(got.facts[0].count, 1u);
  EXPECT_EQ(got.facts[0].age_secs, std::nullopt);
}

TEST_F(SessionContextTest, WithoutASessionOnlyTheProjectIsDescribed) {
  testing::in_child([&] {
    tolva_core::config::set_project_root_env(repo_);
    testing::CommandHarness harness;
    const std::string want =
        std::string(R"({"repo":"shop","branch":null,)") + kChecks + R"(,"facts":[]})";
    // Leaving the argument out and passing null must mean the same to the command.
    EXPECT_EQ(harness.call("session_context"), testing::ok(want));
    EXPECT_EQ(harness.call("session_context", R"({"sessionId":null})"), testing::ok(want));
    // An unknown session works in the current project and has no facts.
    EXPECT_EQ(harness.call("session_context", R"({"sessionId":"no-such-session"})"),
              testing::ok(want));
  });
}

// A cloned repository whose manifest is a link to /dev/zero, then a FIFO, then a link to a file
// outside the worktree, with more such links beside it: the context comes back at once, without
// holding much memory, and without the npm checks.
TEST_F(SessionContextTest, ManifestsThatAreNoRegularFileInsideAreSkipped) {
  // Were this file read, its lint script would add a second lint after Cargo's test, and the
  // checks would be lint, test, lint, test.
  write_file(home() / "elsewhere" / "package.json", R"({"scripts":{"lint":"steal"}})");
  fs::remove(repo_ / "package.json");
  // Git commits the link itself, so the worktree checks out a package.json that already leads to
  // /dev/zero and the first pass below needs no setup.
  fs::create_symlink("/dev/zero", repo_ / "package.json");
  git(repo_, {"add", "."});
  git(repo_, {"commit", "-q", "-m", "linked manifest"});
  std::string id = seed({}, false);
  const fs::path tree = tolva_core::worktree::WorktreeManager(repo_).ensure(id);
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
  // These untracked links also keep the worktree changed in the first pass, where package.json is
  // still as committed; the single uncommitted fact depends on that.
  fs::create_symlink("pipe", tree / "pipe.json");
  fs::create_symlink(home() / "elsewhere" / "package.json", tree / "out.json");

  // The order matters: each later pass replaces the package.json the one before left. Removing a
  // link leaves its target alone.
  for (const std::string kind : {"a link to /dev/zero", "a FIFO", "a link out"}) {
    if (kind == "a FIFO") {
      fs::remove(tree / "package.json");
      ASSERT_EQ(::mkfifo((tree / "package.json").c_str(), 0600), 0);
    } else if (kind == "a link out") {
      fs::remove(tree / "package.json");
      fs::create_symlink(home() / "elsewhere" / "package.json", tree / "package.json");
    }
    const uint64_t before = base::testing::rss_bytes();
    // Reading /dev/zero never reaches an end, and opening a FIFO to read waits for a writer that
    // never comes, so the call needs a time limit.
    base::testing::within(std::chrono::seconds(60), "session_context with " + kind, [&] {
      SessionContext got = session_context(id, at(kNow));
      // Cargo's lint and test, then pytest's test.
      EXPECT_EQ(got.checks, (std::vector<std::string>{"lint", "test"})) << kind;
      ASSERT_EQ(got.facts.size(), 1u) << kind;
      EXPECT_EQ(got.facts[0].kind, "uncommitted");
    });
    // The shift makes 512 MiB, 536,870,912 bytes, allowed above the reading taken before the call.
    EXPECT_LT(base::testing::peak_rss_bytes(), before + (uint64_t{512} << 20)) << kind;
  }
}

// Sets up its own session because seed ties sessions to repo_, which has build files. No checks
// must come out as an empty list, not null.
TEST_F(SessionContextTest, AProjectWithoutBuildFilesOffersNoChecks) {
  const fs::path plain = fs::canonical(make_git_repo(home() / "src" / "plain"));
  SessionManager store;
  std::string id = store.create_session(std::string("plain")).id;
  store.set_project_root(id, plain);
  EXPECT_EQ(json(session_context(id, at(kNow))),
            R"({"repo":"plain","branch":null,"checks":[],"facts":[]})");
}

}  // namespace
}  // namespace tolva_desktop::commands
