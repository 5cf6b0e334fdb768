/*
 * Exercises the runner with real child processes, mostly small shell scripts, and the text helpers
 * with plain strings. The fixture gives each test its own worktree folder and lock path and builds
 * runners from them, so a test may change those paths first and then ask for a runner. Several
 * tests would hang or run into a time limit, not just fail an expectation, if the gate or the
 * closed input stopped working. The last group needs no processes and checks parsing, comparison
 * and clamping at their edges.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/converge/verify.hpp"

namespace tolva_core::converge {

// GoogleTest finds this through the argument's namespace, so it has to stay outside the unnamed
// namespace below. A set of two prints as "{ a b }".
void PrintTo(const FailureSignature& signature, std::ostream* os) {
  *os << "{";
  for (const auto& name : signature) *os << " " << name;
  *os << " }";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::read_file;
using base::testing::write_file;

// The script is one argument to sh -c, so its quotes and redirections are handled by that shell
// and not by the runner.
Command sh(std::string script, CheckKind kind = CheckKind::Test) {
  return Command{{"sh", "-c", std::move(script)}, "tolva.toml", kind};
}

// The worktree has to exist because it is the folder each check starts in. The repository path is
// never created, as the runner uses it only as a lock key.
class VerifyRunnerTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    worktree_ = home() / "wt";
    fs::create_directories(worktree_);
    // Each test gets its own lock key, so a lock held by one test cannot reach another.
    repo_ = home() / "repo";
  }
  // The default limit is far above what the quick scripts need; tests about time-outs pass a short
  // one.
  VerifyRunner runner(std::chrono::nanoseconds timeout = 60s,
                      std::optional<fs::path> cache = std::nullopt) {
    return VerifyRunner(worktree_, repo_, std::move(cache), timeout);
  }
  fs::path worktree_;
  fs::path repo_;
};

TEST_F(VerifyRunnerTest, NoCommandsReturnAtOnceEvenWhileTheRepositoryIsBusy) {
  auto gate = repo_lock(repo_);
  // Held by this same thread, so a run that tried to take the gate would never return.
  gate->lock();
  VerifyReport report = runner().run_commands({});
  EXPECT_TRUE(report.results.empty());
  gate->unlock();
}

TEST_F(VerifyRunnerTest, OutcomesOfABatchInCommandOrder) {
  // One command for each way to end apart from a time-out: no such program, no words at all,
  // success, an exit code and a signal.
  std::vector<Command> commands = {
      Command{{"tolva-no-such-program"}, "tolva.toml", CheckKind::Lint},
      Command{{}, "tolva.toml", CheckKind::Lint},
      sh("echo out; echo err >&2"),
      sh("echo 'test parser::empty ... FAILED'; echo 'test parser::ok ... ok'; exit 3"),
      sh("echo 'FAILED tests/test_x.py::test_y - AssertionError: boom' >&2; kill -9 $$"),
  };
  VerifyReport report = runner().run_commands(commands);
  ASSERT_EQ(report.results.size(), 5u);

  const auto& missing = report.results[0];
  EXPECT_EQ(missing.command, commands[0]);
  EXPECT_EQ(missing.outcome,
            VerifyOutcome(VerifyError{"could not start `tolva-no-such-program`: No such file or "
                                      "directory (os error 2)"}));
  // The reason stands in the outcome and the tail; output is kept for what a check printed, and
  // this one never ran.
  EXPECT_EQ(missing.output, "");

  EXPECT_EQ(report.results[1].outcome, VerifyOutcome(VerifyError{"empty command"}));

  const auto& passed = report.results[2];
  EXPECT_EQ(passed.outcome, VerifyOutcome(VerifyPassed{}));
  // Shows the joining order, with standard output before standard error.
  EXPECT_EQ(passed.output, "out\nerr\n");
  EXPECT_TRUE(passed.failing_tests.empty());

  const auto& failed = report.results[3];
  EXPECT_EQ(failed.outcome, VerifyOutcome(VerifyFailed{3}));
  EXPECT_EQ(failed.failing_tests, (FailureSignature{"parser::empty"}));

  const auto& signalled = report.results[4];
  // $$ is the shell's own process id, so the signal ends the process the runner started. Killing a
  // child of the shell would show up as an exit code instead.
  EXPECT_EQ(signalled.outcome, VerifyOutcome(VerifyFailed{std::nullopt, 9}));
  // The summary line went to standard error, which is parsed too, and the name stops at the first
  // blank, before the dash and the message.
  EXPECT_EQ(signalled.failing_tests, (FailureSignature{"tests/test_x.py::test_y"}));

  // The union of both failed checks. The two that could not start add nothing.
  EXPECT_EQ(report.signature(), (FailureSignature{"parser::empty", "tests/test_x.py::test_y"}));
  EXPECT_EQ(verify_outcome_kind(signalled.outcome), "Failed");
}

// What a round keeps of each check that did not pass: the command, why, and its last lines; a
// check whose program could not start is not run and names the program.
TEST_F(VerifyRunnerTest, ARecordNamesTheCheckWhyAndItsLastLines) {
  write_file(worktree_ / "run.sh", "echo ran\n");  // not executable
  std::string many;
  // Thirty lines are more than a tail keeps, so the first row also proves that the oldest lines
  // are dropped.
  for (int i = 1; i <= 30; ++i) many += "echo line " + std::to_string(i) + "; ";
  std::string last_lines;  // the last 20: 19 of the script's lines and its error
  for (int i = 12; i <= 30; ++i) last_lines += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string what;
    Command command;
    CheckRecord record;
  };
  // The shell rows expect the wording of dash, where "sh: 1:" gives the script's line number.
  // Fields a row leaves out must also be unset in the result, since whole records are compared.
  const std::vector<Case> cases = {
      {"fails with output", sh(many + "echo boom >&2; exit 2"),
       CheckRecord{.exit_code = 2, .output = last_lines + "boom"}},
      {"killed by a signal", sh("echo dying; kill -9 $$"),
       CheckRecord{.signal = 9, .output = "dying"}},
      {"times out", sh("echo partial; sleep 30"),
       CheckRecord{.end = CheckEnd::TimedOut, .output = "partial"}},
      {"a program its shell cannot find", sh("echo linting; tolva-no-such-linter ."),
       CheckRecord{.end = CheckEnd::NotRun,
                   .exit_code = 127,
                   .program = "tolva-no-such-linter",
                   .output = "linting\nsh: 1: tolva-no-such-linter: not found"}},
      {"a program its shell cannot run", sh("./run.sh"),
       CheckRecord{.end = CheckEnd::NotRun,
                   .exit_code = 126,
                   .program = "./run.sh",
                   .output = "sh: 1: ./run.sh: Permission denied"}},
      {"a program that is not there",
       Command{{"tolva-no-such-tool", "-q"}, "tolva.toml", CheckKind::Lint},
       CheckRecord{.end = CheckEnd::NotRun,
                   .program = "tolva-no-such-tool",
                   .output = "could not start `tolva-no-such-tool -q`: No such file or directory "
                             "(os error 2)"}},
  };
  for (const Case& c : cases) {
    // Two seconds are plenty for the quick scripts and keep the row that sleeps for 30 short.
    // Calling run_one without the gate works here because nothing else uses this test's repository
    // path.
    CheckResult result = runner(2s).run_one(c.command);
    CheckRecord expected = c.record;
    // Filled in here so that the rows need not repeat their command as text.
    expected.command = c.command.display();
    EXPECT_EQ(result.record(), expected) << c.what << ": " << result.tail;
    // Not run is no failure: it names no test and is never a repeat.
    VerifyReport report{{result}};
    // Wraps the single result in a report: only rows marked NotRun may survive its filter, and
    // failures, signals and time-outs must not.
    EXPECT_EQ(report.not_run().size(), c.record.end == CheckEnd::NotRun ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(runner().run_one(sh("echo fine")).record(), std::nullopt);
}

TEST(OutputTailTest, KeepsTheLastLinesWithinItsBound) {
  // Blank lines at the end are stripped before lines are counted, so they use up none of the
  // twenty.
  EXPECT_EQ(output_tail("one\ntwo\n\n"), "one\ntwo");
  EXPECT_EQ(output_tail(""), "");
  // One long line keeps its last 4 KiB, starting on a whole character.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\u00e9";  // two bytes each
  // 6,001 bytes, so the cut falls at 1,905. After the one-byte "x" each character starts at an odd
  // offset, so this is already a character's start and all 4,096 bytes stay.
  std::string tail = output_tail("x" + wide);
  EXPECT_EQ(tail, wide.substr(wide.size() - 4096));
  EXPECT_EQ(output_tail("a" + wide.substr(0, 4095 * 2) + "\u00e9").size(), 4096u);
}

TEST_F(VerifyRunnerTest, MissingWorkingFolderCannotStart) {
  // Must come before runner() is called, because the runner is built from the path as it is then.
  worktree_ = home() / "gone";
  CheckResult result = runner().run_one(sh("true"));
  ASSERT_TRUE(std::holds_alternative<VerifyError>(result.outcome));
  // Only the start is compared, since the rest is whatever reason the failed launch reported.
  EXPECT_TRUE(
      std::get<VerifyError>(result.outcome).message.starts_with("could not start `sh -c true`: "))
      << std::get<VerifyError>(result.outcome).message;
}

TEST_F(VerifyRunnerTest, FixedEnvironmentClosedInputAndWorktreeAsFolder) {
  // ${CARGO_TARGET_DIR-unset} prints "unset" only when the variable does not exist, which tells a
  // missing cache from an empty path. The final cat ends at once only because the input is closed;
  // otherwise it would wait for the time-out.
  std::string script =
      "echo \"$CI|$TERM|$NO_COLOR|$DEBIAN_FRONTEND|$GIT_TERMINAL_PROMPT|"
      "$WATCHMAN_DISABLE_RECRAWL|${CARGO_TARGET_DIR-unset}\"; pwd; cat";
  CheckResult plain = runner().run_one(sh(script));
  EXPECT_EQ(plain.outcome, VerifyOutcome(VerifyPassed{}));
  EXPECT_EQ(plain.output, "1|dumb|1|noninteractive|0|1|unset\n" + worktree_.string() + "\n");

  CheckResult cached = runner(60s, home() / "cache").run_one(sh(script));
  EXPECT_EQ(cached.output, "1|dumb|1|noninteractive|0|1|" + (home() / "cache").string() + "\n" +
                               worktree_.string() + "\n");
}

TEST_F(VerifyRunnerTest, TimedOutCheckIsKilledWithWhatItStarted) {
  fs::path pid_file = home() / "child.pid";
  std::vector<Command> commands = {
      sh("sleep 300 & echo $! > '" + pid_file.string() + "'; echo partial; wait"),
      sh("echo next"),
  };
  VerifyReport report = runner(1500ms).run_commands(commands);
  ASSERT_EQ(report.results.size(), 2u);
  const auto& slow = report.results[0];
  EXPECT_EQ(slow.outcome, VerifyOutcome(VerifyTimedOut{}));
  // The limit is 1,500 ms, but the message counts whole seconds and drops the fraction, hence 1s.
  EXPECT_EQ(slow.output,
            "Killed after 1s: `sh -c sleep 300 & echo $! > '" + pid_file.string() +
                "'; echo partial; wait` did not finish. A check that needs a tty or a prompt "
                "cannot run here.");
  EXPECT_TRUE(slow.failing_tests.empty());
  // A time-out ends one command, not the batch.
  EXPECT_EQ(report.results[1].outcome, VerifyOutcome(VerifyPassed{}));

  // The background sleep was in the check's process group, so it went down with it.
  pid_t child = std::stoi(read_file(pid_file));
  bool gone = false;
  // Looks up to 500 times with 10 ms between, about five seconds, because a killed process may
  // take a moment to disappear.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    // The third field of the stat file is the state. Z is a process that has ended but was not yet
    // collected by its parent, so it counts as gone; a file that cannot be read means the same.
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// A check that sends its output to a log and then hangs must still meet the time-out, and
// free the repository for the next batch.
TEST_F(VerifyRunnerTest, CheckThatClosedItsOutputAndHangsIsTimedOut) {
  fs::path log = home() / "check.log";
  // After exec both pipes are closed while the shell lives on, so the end of the output comes long
  // before the end of the process. A runner that waited for output alone would miss the limit.
  Command hung = sh("exec >'" + log.string() + "' 2>&1; echo logged; sleep 300");
  VerifyReport report = runner(1s).run_commands({hung});
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].outcome, VerifyOutcome(VerifyTimedOut{}));
  EXPECT_EQ(read_file(log), "logged\n");
  // Takes the same gate again, so this would block if the timed-out batch had kept it.
  EXPECT_EQ(runner(1s).run_commands({sh("echo next")}).results[0].outcome,
            VerifyOutcome(VerifyPassed{}));
}

TEST_F(VerifyRunnerTest, LongOutputIsClampedButParsedWhole) {
  // The text is 80,030 bytes long. The head keeps the first 32,768 and the tail starts at 47,262,
  // so the test line at 40,001 falls in between: absent from the output, yet still parsed. The
  // exit code of 1 matters, as names are parsed only for a failed check.
  std::string script =
      "head -c 40000 /dev/zero | tr '\\0' a; echo; echo 'test middle::case ... FAILED'; "
      "head -c 40000 /dev/zero | tr '\\0' b; exit 1";
  CheckResult result = runner().run_one(sh(script));
  EXPECT_EQ(result.failing_tests, (FailureSignature{"middle::case"}));
  EXPECT_NE(result.output.find("bytes omitted"), std::string::npos);
  EXPECT_EQ(result.output.find("middle::case"), std::string::npos);

  // Exactly at the limit the text is left alone; one byte more, below, brings in the marker with a
  // count of 1.
  CheckResult exact = runner().run_one(sh("head -c 65536 /dev/zero | tr '\\0' a"));
  EXPECT_EQ(exact.output, std::string(65536, 'a'));
  CheckResult over = runner().run_one(sh("head -c 65537 /dev/zero | tr '\\0' a"));
  EXPECT_EQ(over.output, std::string(32768, 'a') + "\n\n[\u2026 1 bytes omitted \u2026]\n\n" +
                             std::string(32768, 'a'));
}

TEST_F(VerifyRunnerTest, InvalidUtf8IsRepaired) {
  // \377 is the byte FF, which is not valid anywhere in UTF-8 and is replaced by U+FFFD.
  CheckResult result = runner().run_one(sh("printf 'a\\377b'"));
  EXPECT_EQ(result.output, "a\uFFFDb");
}

TEST_F(VerifyRunnerTest, BatchesOfOneRepositoryNeverOverlap) {
  fs::path log = home() / "log";
  // The pause leaves time for another batch to write its own start line. If two overlapped, the
  // log would show two starts in a row.
  std::string step =
      "echo start >> '" + log.string() + "'; sleep 0.2; echo end >> '" + log.string() + "'";
  std::vector<Command> batch = {sh(step), sh(step)};
  // A separate runner from the one used below. They share only the repository path, so the order
  // must come from the process-wide gate and not from anything inside a runner.
  VerifyRunner a = runner();
  std::thread other([&] { a.run_commands(batch); });
  runner().run_commands(batch);
  other.join();
  EXPECT_EQ(read_file(log), "start\nend\nstart\nend\nstart\nend\nstart\nend\n");
}

TEST_F(VerifyRunnerTest, LockIsPerPathAsSpelled) {
  auto gate = repo_lock(repo_);
  EXPECT_EQ(gate, repo_lock(repo_));
  ASSERT_TRUE(gate->try_lock());
  // The added slash makes a different key, so this is a second gate that can be taken while the
  // first is held.
  auto other = repo_lock(repo_.string() + "/");
  EXPECT_NE(gate, other);
  EXPECT_TRUE(other->try_lock());
  // Even the thread that holds the gate is refused, and it returns at once instead of blocking.
  EXPECT_FALSE(gate->try_lock());
  other->unlock();
  gate->unlock();
  EXPECT_TRUE(gate->try_lock());
  gate->unlock();
}

TEST_F(VerifyRunnerTest, RunUsesDiscoveredCommands) {
  // The file is empty because only its presence counts. With no ruff configuration beside it,
  // pytest is the one command found.
  write_file(worktree_ / "pytest.ini", "");
  fs::path bin = home() / "bin";
  write_file(bin / "pytest", "#!/bin/sh\necho \"pytest $*\"\n");
  fs::permissions(bin / "pytest", fs::perms::owner_all);
  // Puts the fake pytest in front of any installed one and keeps the old path behind it for the
  // tools that scripts need.
  base::testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  VerifyReport report = runner().run();
  ASSERT_EQ(report.results.size(), 1u);
  // The label is the same whether pyproject.toml or pytest.ini was found.
  EXPECT_EQ(report.results[0].command.source, "pyproject.toml");
  EXPECT_EQ(report.results[0].output, "pytest -q\n");
}

TEST(FailureSignatureTest, ParsesTestHarnessLines) {
  struct Case {
    std::string output;
    FailureSignature expected;
  };
  // Covers the three line forms and near misses: a cross with no name, text after FAILED, FAILED
  // without a blank behind it, and lower case. Repeats collapse into one name, and blanks or a
  // carriage return around a line do not matter.
  const Case cases[] = {
      {"test tests::parse::empty ... FAILED\n", {"tests::parse::empty"}},
      {"test tests::parse::empty ... ok\ntest x ... ignored\n", {}},
      {"FAILED tests/test_api.py::test_get - assert 1 == 2\r\n", {"tests/test_api.py::test_get"}},
      {"  \u2715 adds numbers (5 ms)\n", {"adds numbers (5 ms)"}},
      {"\u00d7 renders the list\n\u2715   \n\u00d7\n", {"renders the list"}},
      {"test a ... FAILED\ntest a ... FAILED\nFAILED a\n", {"a"}},
      {"test FAILED", {"FAILED"}},
      {"test a ... FAILED (1.2s)", {}},
      {"FAILED\nFAILED:x\nfailed y\n", {}},
      {"\ttest b::c ... FAILED  \r", {"b::c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureSignature::parse(c.output), c.expected) << c.output;
  }
}

TEST(FailureSignatureTest, SameFailureNeedsTheSameNonEmptySet) {
  FailureSignature empty, a{"a"}, ab{"a", "b"};
  // Two empty sets are equal but do not count as the same failure.
  EXPECT_FALSE(empty.same_failure_as(empty));
  EXPECT_TRUE(a.same_failure_as(FailureSignature{"a"}));
  // Sharing some names is not enough, whichever side holds the larger set.
  EXPECT_FALSE(a.same_failure_as(ab));
  EXPECT_FALSE(ab.same_failure_as(a));
  EXPECT_FALSE(a.same_failure_as(empty));
}

TEST(FailureSignatureTest, ReportSignatureSkipsPassedResults) {
  VerifyReport report;
  // The name on a passed result is planted by hand to show that the outcome decides and not the
  // names. The values follow the member order: command, outcome, output, names, duration.
  report.results.push_back({sh("x"), VerifyPassed{}, "", {"ignored"}, {}});
  report.results.push_back({sh("y"), VerifyFailed{1}, "", {"b", "a"}, {}});
  report.results.push_back({sh("z"), VerifyTimedOut{}, "", {}, {}});
  EXPECT_EQ(report.signature(), (FailureSignature{"a", "b"}));
}

TEST(ClampTest, CutsOnCharacterBoundaries) {
  EXPECT_EQ(clamp("short"), "short");
  // A three-byte character across each cut point moves the head back and the tail forward.
  std::string text = std::string(32767, 'a') + "\u2026" + std::string(32766, 'b') + "\u2026" +
                     std::string(32767, 'c');
  // The first "…" fills bytes 32,767 to 32,769, so the head cut at 32,768 moves back to 32,767.
  // The second fills 65,536 to 65,538, so the tail cut at 65,538 moves on to 65,539. Both
  // characters are dropped whole.
  std::string out = clamp(text);
  std::string marker = fmt::format("\n\n[\u2026 {} bytes omitted \u2026]\n\n", text.size() - 65536);
  EXPECT_EQ(out, std::string(32767, 'a') + marker + std::string(32767, 'c'));
}

}  // namespace
}  // namespace tolva_core::converge
