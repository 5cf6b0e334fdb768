#pragma once
// tolva_core::converge verify commands: what a check is, how a worktree's checks are found, and
// the runner that executes them under the repository's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolva-core/src/converge/records.hpp"

namespace tolva_core::converge {

// What a verify command checks, in this order.
enum class CheckKind : uint8_t { Lint, Test, Build };

// "Lint", "Test", "Build".
std::string_view check_kind_name(CheckKind kind);

// One verify command: a program and its arguments, never run through a shell.
struct Command {
  std::vector<std::string> argv;
  std::string source;  // the bare name of the file it came from, e.g. "Cargo.toml"
  CheckKind kind = CheckKind::Lint;

  static Command make(CheckKind kind, const std::vector<std::string_view>& argv,
                      std::string_view source);
  // The words joined with single blanks, unquoted, so it cannot always be split back.
  std::string display() const;

  bool operator==(const Command&) const = default;
};

// The string-valued entries of package.json's "scripts" object; none when the file cannot be
// read, is not JSON, or has no "scripts" object.
std::optional<std::map<std::string, std::string>> npm_scripts(
    const std::filesystem::path& worktree);

// The commands a worktree's build files imply (Cargo, npm scripts, ruff and pytest), in a fixed
// order. Never fails: a build file that cannot be read or parsed contributes nothing.
std::vector<Command> discover_commands(const std::filesystem::path& worktree);

// The names of the tests a failed check reported, sorted byte-wise, each once.
struct FailureSignature {
  std::set<std::string> names;

  FailureSignature() = default;
  FailureSignature(std::initializer_list<std::string> list) : names(list) {}
  explicit FailureSignature(std::set<std::string> set) : names(std::move(set)) {}

  // The test names in a check's output (cargo test, jest/vitest, pytest summary lines).
  static FailureSignature parse(std::string_view output);
  // True only for the same non-empty set: a failure that named no tests is never a repeat.
  bool same_failure_as(const FailureSignature& other) const;

  bool empty() const { return names.empty(); }
  size_t size() const { return names.size(); }
  auto begin() const { return names.begin(); }
  auto end() const { return names.end(); }
  bool operator==(const FailureSignature&) const = default;
};

// How one command ended.
struct VerifyPassed {
  bool operator==(const VerifyPassed&) const = default;
};
struct VerifyFailed {
  std::optional<int32_t> exit_code;  // none when a signal ended it
  std::optional<int32_t> signal;     // the signal that ended it
  bool operator==(const VerifyFailed&) const = default;
};
struct VerifyTimedOut {
  bool operator==(const VerifyTimedOut&) const = default;
};
struct VerifyError {
  std::string message;
  bool operator==(const VerifyError&) const = default;
};
using VerifyOutcome = std::variant<VerifyPassed, VerifyFailed, VerifyTimedOut, VerifyError>;

// "Passed", "Failed", "TimedOut", "Error".
std::string_view verify_outcome_kind(const VerifyOutcome& outcome);

struct CheckResult {
  Command command;
  VerifyOutcome outcome;
  std::string output;              // stdout then stderr, clamped; the message for a time-out
  FailureSignature failing_tests;  // only for Failed
  std::chrono::nanoseconds duration{0};
  // The last lines it printed (a time-out's too), bounded; why it could not start when it could
  // not.
  std::string tail;

  // The program a check could not start: its own when it could not be started at all, or the
  // one its shell could not find or run (exit 127 or 126). None for a check that ran.
  std::optional<std::string> not_run_program() const;
  // How the row keeps it; none for a check that passed.
  std::optional<CheckRecord> record() const;
};

struct VerifyReport {
  std::vector<CheckResult> results;  // one per command, in command order

  // The failing tests of every result that ran and did not pass.
  FailureSignature signature() const;
  // The records of the checks that did not pass, in command order.
  std::vector<CheckRecord> unpassed() const;
  // The records of the checks that could not start.
  std::vector<CheckRecord> not_run() const;
};

// The last lines of a check's output: at most 20 lines and 4 KiB, cut at a character's start.
std::string output_tail(std::string_view text);

// Text of at most 65,536 bytes as it is; longer text as its first and last 32 KiB around a line
// that names how many bytes were left out.
std::string clamp(std::string_view text);

// The right to run one verify batch in a repository. Holding it never holds a std::mutex: a
// batch waits for child processes, so the gate is a flag guarded by a mutex that is taken only to
// test or flip it, and waiters sleep on a condition variable.
class RepoLock {
 public:
  // Blocks the calling thread until no other batch of the repository runs.
  void lock();
  void unlock();
  // Takes the gate when it is free; false when a batch runs.
  bool try_lock();

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
};

// The process-wide lock of a repository path, spelled as given (not made canonical). Entries are
// made on first use and never removed.
std::shared_ptr<RepoLock> repo_lock(const std::filesystem::path& repo);

// Runs verify commands one after another in a worktree, with a fixed non-interactive environment
// and a time limit per command, while holding the repository's lock. Never fails: every problem
// is one command's outcome. The calling thread does the waiting.
class VerifyRunner {
 public:
  VerifyRunner(std::filesystem::path worktree, std::filesystem::path repo,
               std::optional<std::filesystem::path> build_cache, std::chrono::nanoseconds timeout)
      : worktree_(std::move(worktree)),
        repo_(std::move(repo)),
        build_cache_(std::move(build_cache)),
        timeout_(timeout) {}

  // An empty list returns at once without the lock.
  VerifyReport run_commands(const std::vector<Command>& commands) const;
  // The discovered commands of the worktree.
  VerifyReport run() const;
  // One command; only inside a batch, with the lock held.
  CheckResult run_one(const Command& command) const;

  // What each command's captured standard output and standard error are each cut to while they
  // are read, so a check that floods its output cannot exhaust memory.
  static constexpr size_t kMaxCapture = 16 * 1024 * 1024;

 private:
  std::filesystem::path worktree_;
  std::filesystem::path repo_;
  std::optional<std::filesystem::path> build_cache_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace tolva_core::converge
