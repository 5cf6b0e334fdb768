/*
 * Runs a worktree's checks and turns what they print into outcomes that can be compared and
 * stored. Build files are read into a list of commands, and a batch runs them one at a time while
 * holding a process-wide gate keyed by the repository path. Each command becomes one result, and
 * its exit status and text decide whether it passed, failed, timed out or never started. Test
 * names are parsed from the full text, while the stored output and tail are cut to fixed sizes. A
 * report then merges the results into one set of failing names and into records for the checks
 * that did not pass.
 */
#include "tolva-core/src/converge/verify.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/lines.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;

// A regular file, or a link that leads to one inside the worktree; any error reads as no.
bool is_file(const fs::path& worktree, std::string_view name) {
  return base::is_worktree_file(worktree, name);
}

// The limit is twice the half, so in a text over the limit the kept head ends before the kept tail
// begins and no byte is copied twice.
constexpr size_t kClampLimit = 65536;
constexpr size_t kClampHalf = 32768;

// UTF-8 bytes after a character's first have the form 10xxxxxx. In "é" (C3 A9), A9 & C0 is 80, so
// a cut in front of A9 would split the character.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// What a row keeps of a check's output: its last lines, and no more than this.
constexpr size_t kTailLines = 20;
constexpr size_t kTailBytes = 4096;

// The program a shell reported it could not find or run, as in "sh: 1: eslint: not found",
// "bash: line 1: mocha: command not found" or "sh: 1: ./run: Permission denied"; the last such
// line wins.
std::optional<std::string> missing_program(std::string_view output) {
  // Each ending includes its leading colon and blank, so "mocha: command not found" matches the
  // second entry and not the first.
  static constexpr std::string_view kEndings[] = {
      ": not found", ": command not found", ": Permission denied", ": No such file or directory"};
  std::optional<std::string> found;
  for (std::string_view line : base::split_lines(output)) {
    // The view below points into this copy, so the copy has to live until the name is taken out as
    // a string of its own.
    std::string trimmed = base::trim(line);
    std::string_view rest(trimmed);
    for (std::string_view ending : kEndings) {
      if (!rest.ends_with(ending)) continue;
      rest.remove_suffix(ending.size());
      size_t colon = rest.rfind(": ");
      std::string_view name = colon == std::string_view::npos ? rest : rest.substr(colon + 2);
      // env and others quote the name: 'x', ‘x’.
      for (std::string_view quote : {"'", "\u2018", "\u2019", "\""}) {
        if (name.starts_with(quote)) name.remove_prefix(quote.size());
        if (name.ends_with(quote)) name.remove_suffix(quote.size());
      }
      // An empty name leaves an earlier find in place instead of erasing it.
      if (!name.empty()) found = std::string(name);
      break;
    }
  }
  return found;
}

// The first white-space-separated word of the text, or "" when it has none.
std::string_view first_word(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    // Steps by code point, so white space longer than one byte is recognised too. The index moves
    // only after the test, which leaves it on the word's first byte.
    if (!base::is_white_space(base::next_code_point(text, next))) break;
    i = next;
  }
  size_t start = i;
  while (i < text.size()) {
    size_t next = i;
    if (base::is_white_space(base::next_code_point(text, next))) break;
    i = next;
  }
  return text.substr(start, i - start);
}

// The test name one trimmed output line reports as failed, if any.
std::optional<std::string> failed_test_name(std::string_view line) {
  static constexpr std::string_view kCross = "\xE2\x9C\x95";  // U+2715
  static constexpr std::string_view kTimes = "\xC3\x97";      // U+00D7
  // Eleven is the length of "test FAILED", the shortest line that can match; its name is then
  // "FAILED" itself.
  if (line.starts_with("test ") && line.size() >= 11 && line.ends_with("FAILED")) {
    return std::string(first_word(line.substr(5)));
  }
  for (auto sign : {kCross, kTimes}) {
    if (line.starts_with(sign)) {
      // After a cross the whole rest of the line is the name, blanks included, unlike the other
      // two forms, which take a single word.
      std::string rest = base::trim(line.substr(sign.size()));
      if (rest.empty()) return std::nullopt;
      return rest;
    }
  }
  if (line.starts_with("FAILED ")) {
    auto word = first_word(line.substr(7));
    if (word.empty()) return std::nullopt;
    return std::string(word);
  }
  return std::nullopt;
}

// Entries are never removed, so a handle stays valid for the whole process; the map's mutex is
// held only while looking up or adding an entry.
struct RepoLocks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RepoLock>> locks;
};
RepoLocks REPO_LOCKS;

}  // namespace

std::string_view check_kind_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::Lint:
      return "Lint";
    case CheckKind::Test:
      return "Test";
    case CheckKind::Build:
      return "Build";
  }
  // Reached only if the value lies outside the enumerators.
  return "Lint";
}

Command Command::make(CheckKind kind, const std::vector<std::string_view>& argv,
                      std::string_view source) {
  Command command;
  command.kind = kind;
  command.argv.reserve(argv.size());
  // Copies every word, so the caller's views need to live only for the duration of the call.
  for (auto word : argv) command.argv.emplace_back(word);
  command.source = std::string(source);
  return command;
}

std::string Command::display() const {
  std::string text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ' ';
    text += argv[i];
  }
  return text;
}

std::optional<std::map<std::string, std::string>> npm_scripts(const fs::path& worktree) {
  std::optional<std::string> text;
  try {
    text = base::read_worktree_file(worktree, "package.json");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The encoding is checked before parsing, so the names and values handed on are valid UTF-8.
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line tests
  // for.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("scripts");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, std::string> scripts;
  for (const auto& [name, value] : it->items()) {
    // Entries that are not strings are skipped one by one. An empty "scripts" object therefore
    // gives an empty map, not nullopt.
    if (value.is_string()) scripts.emplace(name, value.get<std::string>());
  }
  return scripts;
}

// Commands are grouped by build file and not sorted by kind: Cargo first, then npm, then Python. A
// worktree with several build files gets the commands of each.
std::vector<Command> discover_commands(const fs::path& worktree) {
  std::vector<Command> commands;
  if (is_file(worktree, "Cargo.toml")) {
    commands.push_back(
        Command::make(CheckKind::Lint, {"cargo", "fmt", "--all", "--check"}, "Cargo.toml"));
    commands.push_back(Command::make(
        CheckKind::Lint, {"cargo", "clippy", "--workspace", "--all-targets"}, "Cargo.toml"));
    commands.push_back(
        Command::make(CheckKind::Test, {"cargo", "test", "--workspace"}, "Cargo.toml"));
  }
  if (auto scripts = npm_scripts(worktree)) {
    static constexpr std::pair<std::string_view, CheckKind> kScripts[] = {
        {"lint", CheckKind::Lint}, {"typecheck", CheckKind::Lint}, {"check", CheckKind::Lint},
        {"test", CheckKind::Test}, {"build", CheckKind::Build},
    };
    // The table sets the order, whatever order package.json uses, and scripts with other names are
    // ignored.
    for (const auto& [name, kind] : kScripts) {
      if (scripts->contains(std::string(name))) {
        commands.push_back(Command::make(kind, {"npm", "run", "--silent", name}, "package.json"));
      }
    }
  }
  if (is_file(worktree, "pyproject.toml") || is_file(worktree, "pytest.ini")) {
    // A ruff configuration counts only beside one of the two Python files; alone it adds no
    // command. The source given is a fixed label, also when the dotted file was the one found.
    if (is_file(worktree, "ruff.toml") || is_file(worktree, ".ruff.toml")) {
      commands.push_back(Command::make(CheckKind::Lint, {"ruff", "check", "."}, "ruff.toml"));
    }
    commands.push_back(Command::make(CheckKind::Test, {"pytest", "-q"}, "pyproject.toml"));
  }
  return commands;
}

FailureSignature FailureSignature::parse(std::string_view output) {
  FailureSignature signature;
  for (std::string_view line : base::split_lines(output)) {
    // The trimmed line is a temporary that is gone after this condition, which is why the name
    // comes back as an owned string.
    if (auto name = failed_test_name(base::trim(line))) {
      if (!name->empty()) signature.names.insert(std::move(*name));
    }
  }
  return signature;
}

bool FailureSignature::same_failure_as(const FailureSignature& other) const {
  return !names.empty() && names == other.names;
}

std::string_view verify_outcome_kind(const VerifyOutcome& outcome) {
  static constexpr std::string_view kNames[] = {"Passed", "Failed", "TimedOut", "Error"};
  // Indexed by the variant's position, so this table must keep the order of the alternatives in
  // VerifyOutcome.
  return kNames[outcome.index()];
}

FailureSignature VerifyReport::signature() const {
  FailureSignature all;
  for (const auto& result : results) {
    // A check whose program was missing says nothing about the tests, so its names stay out of the
    // merged set.
    if (std::holds_alternative<VerifyPassed>(result.outcome) || result.not_run_program()) continue;
    all.names.insert(result.failing_tests.begin(), result.failing_tests.end());
  }
  return all;
}

std::vector<CheckRecord> VerifyReport::unpassed() const {
  std::vector<CheckRecord> records;
  for (const auto& result : results) {
    if (std::optional<CheckRecord> record = result.record()) records.push_back(std::move(*record));
  }
  return records;
}

std::vector<CheckRecord> VerifyReport::not_run() const {
  std::vector<CheckRecord> records = unpassed();
  std::erase_if(records, [](const CheckRecord& r) { return r.end != CheckEnd::NotRun; });
  return records;
}

std::optional<std::string> CheckResult::not_run_program() const {
  if (std::holds_alternative<VerifyError>(outcome)) {
    // The name is empty when the command had no words, which still marks the check as not run.
    return command.argv.empty() ? std::string() : command.argv.front();
  }
  const auto* failed = std::get_if<VerifyFailed>(&outcome);
  // 127 is the shell's exit code for a program it did not find, 126 for one it found but could not
  // run. A check ended by a signal has no exit code and so counts as having run.
  if (!failed || !failed->exit_code || (*failed->exit_code != 126 && *failed->exit_code != 127)) {
    return std::nullopt;
  }
  // When no output line names a program, the command's own first word is used. A failed result
  // from run_one has at least one word, because empty commands return earlier as errors.
  return missing_program(output).value_or(command.argv.front());
}

std::optional<CheckRecord> CheckResult::record() const {
  if (std::holds_alternative<VerifyPassed>(outcome)) return std::nullopt;
  CheckRecord record{.command = command.display(), .output = tail};
  if (const auto* failed = std::get_if<VerifyFailed>(&outcome)) {
    record.exit_code = failed->exit_code;
    record.signal = failed->signal;
  }
  if (std::holds_alternative<VerifyTimedOut>(outcome)) record.end = CheckEnd::TimedOut;
  // Comes after the exit code is copied, so a check whose shell returned 127 keeps that code and
  // is also marked as not run.
  if (std::optional<std::string> program = not_run_program()) {
    record.end = CheckEnd::NotRun;
    record.program = std::move(*program);
  }
  return record;
}

std::string output_tail(std::string_view text) {
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  size_t start = 0, end = text.size();
  // Each pass steps back over one line. For "one\ntwo" the newline at 3 puts start at 4 and end at
  // 3; the next search finds none, so start returns to 0. Stopping at end 0 keeps end - 1 from
  // wrapping around when the text begins with a newline.
  for (size_t lines = 0; lines < kTailLines && end > 0; ++lines) {
    size_t newline = text.rfind('\n', end - 1);
    if (newline == std::string_view::npos) {
      start = 0;
      break;
    }
    start = newline + 1;
    end = newline;
  }
  // The byte limit applies after the line limit. Moving forward to a character's start can only
  // shorten the result, so the limit still holds.
  if (text.size() - start > kTailBytes) {
    start = text.size() - kTailBytes;
    while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) {
      ++start;
    }
  }
  return std::string(text.substr(start));
}

std::string clamp(std::string_view text) {
  if (text.size() <= kClampLimit) return std::string(text);
  // text[head] is the first byte left out, so a continuation byte there means a character
  // straddles the cut. The head then backs up to drop it, and the tail below moves forward for the
  // same reason.
  size_t head = kClampHalf;
  while (head > 0 && is_continuation(static_cast<unsigned char>(text[head]))) --head;
  size_t tail = text.size() - kClampHalf;
  while (tail < text.size() && is_continuation(static_cast<unsigned char>(text[tail]))) ++tail;
  std::string out(text.substr(0, head));
  out += fmt::format("\n\n[\u2026 {} bytes omitted \u2026]\n\n", text.size() - kClampLimit);
  out += text.substr(tail);
  return out;
}

void RepoLock::lock() {
  std::unique_lock guard(mutex_);
  // The condition is tested again after each wake-up, since try_lock may have taken the gate in
  // between. No owner is recorded, so a thread that locks twice waits for itself.
  free_.wait(guard, [this] { return !busy_; });
  busy_ = true;
}

void RepoLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    busy_ = false;
  }
  // One waiter is enough, as only one can take the gate. The mutex is released first, so the woken
  // thread does not run straight into it.
  free_.notify_one();
}

bool RepoLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

std::shared_ptr<RepoLock> repo_lock(const fs::path& repo) {
  std::lock_guard guard(REPO_LOCKS.mutex);
  // Indexing adds an empty pointer for a new path, which the next line fills before the map's
  // mutex is released.
  auto& slot = REPO_LOCKS.locks[repo.native()];
  if (!slot) slot = std::make_shared<RepoLock>();
  return slot;
}

VerifyReport VerifyRunner::run_commands(const std::vector<Command>& commands) const {
  VerifyReport report;
  if (commands.empty()) return report;
  std::shared_ptr<RepoLock> gate = repo_lock(repo_);
  // The gate is held for the whole batch, and a check that fails does not stop those after it.
  std::lock_guard batch(*gate);
  report.results.reserve(commands.size());
  for (const auto& command : commands) report.results.push_back(run_one(command));
  return report;
}

// Discovery happens before the gate is taken, so the list may be older than the moment the batch
// starts.
VerifyReport VerifyRunner::run() const { return run_commands(discover_commands(worktree_)); }

CheckResult VerifyRunner::run_one(const Command& command) const {
  auto start = std::chrono::steady_clock::now();
  CheckResult result{command, VerifyPassed{}, "", {}, {}};
  // Every return goes through here, so each result gets its duration. It moves the result out, so
  // it may be called only once and nothing may touch the result afterwards.
  auto finish = [&](VerifyOutcome outcome) {
    result.outcome = std::move(outcome);
    result.duration = std::chrono::steady_clock::now() - start;
    return std::move(result);
  };
  if (command.argv.empty()) {
    result.tail = "empty command";
    return finish(VerifyError{"empty command"});
  }

  base::ProcessSpec spec;
  spec.argv = command.argv;
  spec.cwd = worktree_;
  spec.env["CI"] = "1";
  spec.env["TERM"] = "dumb";
  spec.env["NO_COLOR"] = "1";
  spec.env["DEBIAN_FRONTEND"] = "noninteractive";
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  spec.env["WATCHMAN_DISABLE_RECRAWL"] = "1";
  if (build_cache_) spec.env["CARGO_TARGET_DIR"] = build_cache_->string();
  // A check that reads its input meets the end at once instead of waiting for someone to type.
  spec.in = base::Stdio::Null;
  spec.out = base::Stdio::Pipe;
  spec.err = base::Stdio::Pipe;
  // A check that hangs is killed with everything it started, not just its first process, and
  // what a check left running ends with it.
  spec.new_process_group = true;
  spec.contain = true;

  base::RunLimits limits;
  // Rounds up, so 1.5 ms becomes 2 ms and a positive limit below a millisecond does not become
  // zero.
  limits.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
  limits.max_output = kMaxCapture;
  base::Output output;
  try {
    output = base::run(std::move(spec), limits);
  } catch (const std::exception& e) {
    std::string message = fmt::format("could not start `{}`: {}", command.display(), e.what());
    result.tail = message;
    return finish(VerifyError{std::move(message)});
  }
  // All of stdout precedes all of stderr, whatever order they were written in. Each is repaired
  // separately, so broken bytes at the end of one cannot join the start of the other.
  std::string text = base::lossy_utf8(output.out) + base::lossy_utf8(output.err);
  // Set before the time-out branch, so a killed check also keeps the last lines it had printed.
  if (!output.status.success()) result.tail = output_tail(text);
  if (output.timed_out) {
    result.output = fmt::format(
        "Killed after {}s: `{}` did not finish. A check that needs a tty or a prompt cannot run "
        "here.",
        std::chrono::duration_cast<std::chrono::seconds>(timeout_).count(), command.display());
    return finish(VerifyTimedOut{});
  }
  result.output = clamp(text);
  if (output.status.success()) return finish(VerifyPassed{});
  std::optional<int32_t> code, signal;
  if (output.status.signal == 0 && output.status.code >= 0) code = output.status.code;
  if (output.status.signal != 0) signal = output.status.signal;
  // Parses the full text and not the clamped copy, since a test name may sit in the part that was
  // cut out.
  result.failing_tests = FailureSignature::parse(text);
  return finish(VerifyFailed{code, signal});
}

}  // namespace tolva_core::converge
