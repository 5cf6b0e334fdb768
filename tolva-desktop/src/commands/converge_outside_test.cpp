// A fix pass that writes outside its worktree, to the main checkout's history, the repository's
// hooks and configuration or an ignored file of the main checkout: each queues the question, and
// the run does not end clean.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "tolva-desktop/src/commands/testing/converge_harness.hpp"
#include "tolva-desktop/src/commands/testing/null_check.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::write_file;
using nlohmann::json;

class ConvergeOutsideTest : public testing::ConvergeCommandsTest {};

TEST_F(ConvergeOutsideTest, EachWriteOutsideTheWorktreeQueuesTheQuestion) {
  write_file(repo_ / ".gitignore", ".env\n");
  write_file(repo_ / "tolva.toml", "[verify]\ntest = [\"sh check.sh\"]\n");
  write_file(
      repo_ / "check.sh",
      "if grep -q '# fault' calc.py; then echo 'FAILED calc.py: total breaks'; exit 1; fi\n");
  git(repo_, {"add", "."});
  git(repo_, {"commit", "-q", "-m", "check"});
  write_file(repo_ / ".env", "KEY=1\n");
  const fs::path common = repo_ / ".git";
  ASSERT_TRUE(call("set_converge_enabled",
                   {{"sessionId", id_}, {"enabled", true}, {"maxRounds", 1}, {"headless", true}})
                  .ok);
  testing::Answer made = call_for("ensure_session_workdir", id_);
  ASSERT_TRUE(made.ok) << made.text;
  const fs::path worktree = json::parse(made.text).get<std::string>();

  // The reviewer finds the fault; `claude -p`, the fixer, mends it and makes one outside write.
  const json& findings = testing::kNullCheck;
  fs::path review = home() / "review.json";
  write_file(review, review_scenario(findings).dump());
  fs::path fixer = home() / "fixer.sh";
  agent_script("for a; do [ \"$a\" = -p ] && exec sh " + fixer.string() + "; done\n" +
               "FAKE_CLAUDE_SCENARIO=" + review.string() + " exec " +
               tembrik::testing::fake_claude_path().string() + " \"$@\"");
  const std::string r = repo_.string();
  // The final events of the runs so far, in order.
  using Events = std::vector<tolva_desktop::testing::RecordedEvent>;
  auto finals = [](const Events& all) {
    Events out;
    for (const auto& e : all) {
      if (e.name == "converge:done" || e.name == "stream:error") out.push_back(e);
    }
    return out;
  };
  struct Case {
    std::string what;
    std::string write;
    std::string named;
  };
  for (const Case& c : {
           Case{"a commit in the main checkout",
                "git -C " + r + " commit -q --allow-empty -m stray", (common / "HEAD").string()},
           Case{"a hook in the common git folder",
                "printf '#!/bin/sh\\n' > " + (common / "hooks" / "pre-commit").string(),
                (common / "hooks" / "pre-commit").string()},
           Case{"core.hooksPath in its config", "git -C " + r + " config core.hooksPath /tmp/h",
                (common / "config").string()},
           Case{"an edited ignored .env", "echo KEY=2 > " + r + "/.env", (repo_ / ".env").string()},
           Case{"a tag named like the base branch", "git tag main HEAD",
                (common / "refs" / "tags" / "main").string()},
       }) {
    SCOPED_TRACE(c.what);
    const size_t ended = finals(events_.events()).size();
    write_file(worktree / "calc.py", "def total(values):\n    return sum(values)  # fault\n");
    write_file(fixer,
               "cat >/dev/null\nsed -i 's/# fault/# mended/' calc.py\n" + c.write +
                   "\necho '{\"type\":\"result\",\"is_error\":false,\"result\":\"fixed\"}'\n");
    ASSERT_EQ(call_for("start_converge", id_), testing::ok("null"));
    ASSERT_TRUE(events_.wait_until([&](const Events& all) { return finals(all).size() > ended; },
                                   std::chrono::seconds(120)));
    const auto end = finals(events_.events())[ended];
    ASSERT_EQ(end.name, "converge:done") << end.payload;
    EXPECT_EQ(end.json()["exit_is_clean"], false) << end.payload;
    json dto = json::parse(call_for("get_converge_state", id_).text);
    ASSERT_EQ(dto["queue"].size(), 1u) << dto;
    std::string question = dto["queue"][0]["question"];
    EXPECT_NE(question.find(c.named), std::string::npos) << question;
    // Answered, so the next case's question is its own.
    ASSERT_TRUE(call("decide_converge_finding", {{"sessionId", id_},
                                                 {"fingerprint", dto["queue"][0]["fingerprint"]},
                                                 {"decision", "approve"}})
                    .ok);
  }
}

}  // namespace
}  // namespace tolva_desktop::commands
