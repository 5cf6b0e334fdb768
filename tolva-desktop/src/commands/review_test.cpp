// The review commands through the dispatcher, with the fake agent CLI as the reviewer on PATH and
// real repositories in a temporary HOME.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/support/review_records.hpp"
#include "tolva-desktop/src/commands/testing/converge_harness.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::read_file;
using base::testing::write_file;
using nlohmann::json;
using testing::error;
using testing::ok;
using tolva_core::session::SessionManager;

// What the fake reviewer reports. Both findings point into the two-line file that changed_worktree
// writes, and the severities come in small and in capital letters.
const json kTwoFindings = json::array({
    {{"severity", "high"},
     {"file", "src/lib.py"},
     {"line", 2},
     {"body", "Divides by zero when n is 0. Fix: Return early when n is 0."},
     {"confidence", 90}},
    {{"severity", "LOW"},
     {"file", "src/lib.py"},
     {"line", 1},
     {"body", "Name is vague."},
     {"confidence", 70}},
});

// Builds on the converge fixture's repository and session, and sends each request through the
// dispatcher for that one session, so the cases differ only in the diff key and in what the fake
// agent does.
class ReviewCommandsTest : public testing::ConvergeCommandsTest {
 protected:
  // The session's worktree with one changed file.
  fs::path changed_worktree() {
    // The worktree does not exist until this command has run. Its answer is a JSON string, so it
    // is parsed before use as a path. The check cannot be an ASSERT, which needs a function that
    // returns nothing.
    testing::Answer a = call_for("ensure_session_workdir", id_);
    EXPECT_TRUE(a.ok) << a.text;
    fs::path worktree = json::parse(a.text).get<std::string>();
    // Left uncommitted: the review of a session's folder has to pick up changes in the working
    // files.
    write_file(worktree / "src" / "lib.py", "def ratio(n):\n    return 10 / n\n");
    return worktree;
  }
  testing::Answer review(const std::string& key) {
    return call("review_session_diff", {{"sessionId", id_}, {"diffKey", key}});
  }
  testing::Answer stored(const std::string& key) {
    return call("session_review", {{"sessionId", id_}, {"diffKey", key}});
  }
};

// The fingerprint joins file, line and severity, and the message is not part of it, so two
// findings that differ only in their message share one. A missing line counts as 0 there but stays
// null in its own field: c.py without a line gives "review:c.py:0:MEDIUM". The severity keeps its
// spelling.
TEST(ReviewFinding, FingerprintIsFileLineAndSeverity) {
  struct Case {
    tolva_core::converge::Finding finding;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{.line = 12, .severity = "high", .file = "a/b.rs", .message = "Leaks."},
       R"({"fingerprint":"review:a/b.rs:12:high","question":"Leaks.","severity":"high",)"
       R"("file":"a/b.rs","line":12,"symbol":null,"reason":"","round":0})"},
      {{.line = std::nullopt, .severity = "MEDIUM", .file = "c.py", .message = "No line."},
       R"({"fingerprint":"review:c.py:0:MEDIUM","question":"No line.","severity":"MEDIUM",)"
       R"("file":"c.py","line":null,"symbol":null,"reason":"","round":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::to_compact(review_finding(c.finding)), c.json);
  }
}

TEST_F(ReviewCommandsTest, SessionReviewIsStoredUnderTheDiffKey) {
  changed_worktree();
  tembrik::testing::FakeCli& fake = fake_agent(review_scenario(kTwoFindings));
  testing::Answer a = review("k1.abc");
  ASSERT_TRUE(a.ok) << a.text;
  json run = json::parse(a.text);
  EXPECT_EQ(run["diff_key"], "k1.abc");
  EXPECT_EQ(run["dismissed"], json::array());
  EXPECT_TRUE(run["elapsed_ms"].is_number_unsigned()) << run;
  // Checked first, because the loop below would pass without testing anything on an empty list,
  // and the first finding is read by index later.
  ASSERT_FALSE(run["findings"].empty()) << run;
  for (const auto& f : run["findings"]) {
    // Put together from the answer's own fields, so the check holds whichever findings the engine
    // keeps.
    EXPECT_EQ(f["fingerprint"], "review:" + f["file"].get<std::string>() + ":" +
                                    std::to_string(f["line"].get<uint64_t>()) + ":" +
                                    f["severity"].get<std::string>());
    EXPECT_EQ(f["round"], 0);
    EXPECT_EQ(f["reason"], "");
  }
  EXPECT_EQ(run["findings"][0]["severity"], "high");
  EXPECT_FALSE(run["recommendation"].get<std::string>().empty());
  // The reviewer ran in the worktree, read-only.
  EXPECT_EQ(fake.invocation()["cwd"],
            fs::canonical(tolva_core::worktree::WorktreeManager(repo_).path_for(id_)).string());

  // The stored run comes back as exactly the text the review answered. The key is compared whole
  // and with its case: a capital K or a missing last letter finds nothing.
  EXPECT_EQ(stored("k1.abc"), ok(a.text));
  EXPECT_EQ(stored("K1.abc"), ok("null"));
  EXPECT_EQ(stored("k1.ab"), ok("null"));

  std::string fingerprint = run["findings"][0]["fingerprint"];
  EXPECT_EQ(call("dismiss_review_finding", {{"sessionId", id_}, {"fingerprint", fingerprint}}),
            ok("null"));
  // A second dismissal of the same finding succeeds and, as the list below shows, adds nothing.
  EXPECT_EQ(call("dismiss_review_finding", {{"sessionId", id_}, {"fingerprint", fingerprint}}),
            ok("null"));
  EXPECT_EQ(call("dismiss_review_finding", {{"sessionId", id_}, {"fingerprint", "any text"}}),
            ok("null"));
  // Dismissals are kept in the order they were made, and text that matches no finding is kept too.
  json again = json::parse(stored("k1.abc").text);
  EXPECT_EQ(again["dismissed"], json::array({fingerprint, "any text"}));

  // A new review replaces the run and forgets the dismissals.
  a = review("k1.abc");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(stored("k1.abc").text)["dismissed"], json::array());
}

// With nothing changed the agent is not started, so the findings prepared for it must not appear.
// The empty run is still stored: under this key the page finds a finished review, not a missing
// one.
TEST_F(ReviewCommandsTest, FolderWithoutChangesStoresAnEmptyRun) {
  ASSERT_TRUE(call_for("ensure_session_workdir", id_).ok);
  tembrik::testing::FakeCli& fake = fake_agent(review_scenario(kTwoFindings));
  testing::Answer a = review("0.0");
  ASSERT_TRUE(a.ok) << a.text;
  json run = json::parse(a.text);
  EXPECT_EQ(run["findings"], json::array());
  EXPECT_EQ(run["summary"], "");
  EXPECT_EQ(run["recommendation"], "");
  EXPECT_TRUE(run.contains("elapsed_ms"));
  // Tells an agent that was never asked from one that ran and found nothing.
  EXPECT_EQ(fake.invocations(), 0u);
  EXPECT_EQ(stored("0.0"), ok(a.text));
}

// A session holds one run, and a new one replaces it. A failed review must therefore write nothing
// at all, or the earlier result would be lost.
TEST_F(ReviewCommandsTest, FailedReviewKeepsTheStoredRun) {
  changed_worktree();
  fake_agent(review_scenario(kTwoFindings));
  testing::Answer first = review("k");
  ASSERT_TRUE(first.ok) << first.text;
  // An agent CLI that ends without a result.
  fake_agent({{"steps", {{{"wait_user", true}}, {{"exit", 3}}}}});
  // Uses another key, so that a run stored by mistake would show up under k2 and be gone from k.
  testing::Answer failed = review("k2");
  EXPECT_FALSE(failed.ok) << failed.text;
  EXPECT_EQ(stored("k"), ok(first.text));
  EXPECT_EQ(stored("k2"), ok("null"));
}

// Reading is lenient where dismissing is not: an unknown session has no run and answers null, but
// dismissing in it fails with an error that names it.
TEST_F(ReviewCommandsTest, SessionsWithoutARunAnswerNull) {
  EXPECT_EQ(stored("k"), ok("null"));
  EXPECT_EQ(call("session_review", {{"sessionId", "no-such-session"}, {"diffKey", "k"}}),
            ok("null"));
  // The session file is compared as text, which shows that a dismissal without a run to attach to
  // leaves it as it was.
  fs::path file = SessionManager().sessions_dir() / (id_ + ".json");
  std::string before = read_file(file);
  EXPECT_EQ(call("dismiss_review_finding", {{"sessionId", id_}, {"fingerprint", "x"}}), ok("null"));
  EXPECT_EQ(read_file(file), before);
  testing::Answer missing =
      call("dismiss_review_finding", {{"sessionId", "no-such-session"}, {"fingerprint", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("no-such-session"), std::string::npos) << missing.text;
}

// The fake agent is set up before the child starts, so the child finds it on its PATH. The project
// is chosen inside, since that choice is process-wide.
TEST_F(ReviewCommandsTest, PrepareReviewOfStagedChangesAndBranches) {
  fake_agent(review_scenario(kTwoFindings, "Looked.", "APPROVE WITH CHANGES"));
  testing::in_child([&] {
    tolva_core::config::set_project_root_env(repo_);
    testing::CommandHarness harness;
    // Nothing is in the index yet, so the request is refused instead of giving an empty review.
    EXPECT_EQ(harness.call("prepare_review", R"({"staged":true})"),
              error("No staged changes to review"));

    write_file(repo_ / "src" / "lib.py", "def ratio(n):\n    return 10 / n\n");
    git(repo_, {"add", "src/lib.py"});
    // Staged: the branch values are not even checked.
    testing::Answer a =
        harness.call("prepare_review", R"({"staged":true,"branch":"bad name","base":"..x"})");
    ASSERT_TRUE(a.ok) << a.text;
    json response = json::parse(a.text);
    // The order of the keys is looked up in the raw text, because the parsed object sorts its keys
    // by name. Each search starts where the previous key was found, so a key that comes too early
    // is missed and fails the check.
    size_t at = 0;
    for (const char* key : {"review", "summary", "file_count", "recommendation", "blocking", "high",
                            "medium", "low"}) {
      size_t next = a.text.find("\"" + std::string(key) + "\":", at);
      EXPECT_NE(next, std::string::npos) << key << " in order in " << a.text;
      at = next;
    }
    EXPECT_EQ(response["summary"], "Reviewing staged changes (1 files)");
    EXPECT_EQ(response["file_count"], 1);
    EXPECT_EQ(response["recommendation"], "APPROVE WITH CHANGES");
    // The total is added up from the answer rather than written down, so the check is that the
    // rendered text and the four counts describe the same findings.
    uint64_t total = response["blocking"].get<uint64_t>() + response["high"].get<uint64_t>() +
                     response["medium"].get<uint64_t>() + response["low"].get<uint64_t>();
    EXPECT_NE(response["review"].get<std::string>().find(
                  "- Total issues: " + std::to_string(total) + " ("),
              std::string::npos)
        << response["review"];

    // A branch range with both ends detected.
    git(repo_, {"checkout", "-q", "-b", "feature"});
    // Commits the change staged above, so that feature is one file ahead of main.
    git(repo_, {"commit", "-q", "-m", "ratio"});
    // The branch is null and the base is absent; both mean that the command has to find out the
    // name by itself.
    a = harness.call("prepare_review", R"({"staged":false,"branch":null})");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(json::parse(a.text)["summary"], "Reviewing: main → feature (1 files)");

    // Unlike in the staged request above, the names are used here, so one with a space is refused.
    EXPECT_EQ(harness.call("prepare_review", R"({"staged":false,"base":"a b"})"),
              error("Invalid base branch name: 'a b'. Use only alphanumeric, slashes, hyphens, "
                    "underscores, dots."));
    EXPECT_FALSE(harness.call("prepare_review", R"({"branch":"x"})").ok);  // staged is required
  });
}

}  // namespace
}  // namespace tolva_desktop::commands
