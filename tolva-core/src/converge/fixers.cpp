// The fixers: the agent CLI as a headless child, one agent task, or nothing; and their texts.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/agent/claude_backend.hpp"
#include "tolva-core/src/agent/executor.hpp"
#include "tolva-core/src/agent/profile.hpp"
#include "tolva-core/src/converge/adapters.hpp"

namespace tolva_core::converge {

namespace {

using base::is_set;
using Clock = std::chrono::steady_clock;
using Why = FixPassStopped::Why;

constexpr size_t kDetailChars = 400;
constexpr std::string_view kCancelled = "converge fix pass cancelled";
constexpr std::string_view kFixFailed = "converge fix pass failed";

constexpr std::string_view kPromptHeader =
    "Fix exactly the issues listed below, and nothing else.\n"
    "\n"
    "Rules:\n"
    "- Make the smallest change that fixes each issue.\n"
    "- Do NOT refactor, rename, reformat, or 'improve' anything not listed.\n"
    "- Do NOT edit tests, lint configuration, or CI workflows. If fixing an issue seems to require "
    "that, skip it and say so.\n"
    "- If an issue looks wrong or you cannot fix it safely, skip it and say which one. A skipped "
    "issue is fine; a wrong fix is not.\n"
    "\n"
    "Issues:\n";

constexpr std::string_view kSystemPrompt =
    "Tolva AI coding assistant. Working directory: {cwd}\n"
    "\n"
    "Use Bash tool with shell commands.\n"
    "IMPORTANT: When using git tool, always pass working_dir parameter: git({\"command\": "
    "\"status\", \"working_dir\": \"{cwd}\"})\n"
    "\n"
    "TOOL USAGE (CRITICAL - always use tools, never guess):\n"
    "- \"what does this code do\" / \"explain codebase\" \u2192 Grep and Read to establish facts "
    "first\n"
    "- \"find code that\" / \"search for\" \u2192 Grep tool\n"
    "- \"list files\" / \"what files\" \u2192 Glob or Bash: 'ls -lah'\n"
    "- \"largest file\" / \"file sizes\" \u2192 Bash: 'du -sh * | sort -h | tail -1' OR 'ls -lhS "
    "| head -5'\n"
    "- \"read X.txt\" \u2192 Read tool with path\n"
    "- \"search for text in files\" \u2192 Grep tool\n"
    "- \"current events\" / \"who is\" / \"latest\" / \"today\" \u2192 search tool (web search)\n"
    "\n"
    "CRITICAL: Grep is the search tool. Read what it finds before answering \u2014 never describe "
    "code you have not opened.\n"
    "\n"
    "WEB SEARCH:\n"
    "Use 'search' tool for current information, recent events, news, people in office, latest "
    "versions, or anything after October 2023.\n"
    "Required parameter: query (string)\n"
    "Example: search({\"query\": \"current US president 2025\"})\n"
    "\n"
    "Always use tools first. Use real output only.";

FixPassStopped cancelled() {
  return FixPassStopped(Why::Cancelled, base::Error(std::string(kCancelled)));
}

// Sets a run's own stop flag when the loop's cancel flag is set or the time-out passes, so a
// backend that only knows one flag stops for either.
class PassWatch {
 public:
  PassWatch(CancelFlag cancel, std::chrono::seconds timeout)
      : cancel_(std::move(cancel)),
        stop_(std::make_shared<std::atomic<bool>>(false)),
        thread_([this, deadline = Clock::now() + timeout] { watch(deadline); }) {}
  ~PassWatch() { finish(); }

  const CancelFlag& stop_flag() const { return stop_; }
  // Ends the watch; after it, why() no longer changes.
  void finish() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Why the watch stopped the run; none while it has not.
  std::optional<Why> why() const { return why_; }

 private:
  void watch(Clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    while (!done_) {
      if (is_set(cancel_)) {
        why_ = Why::Cancelled;
      } else if (Clock::now() >= deadline) {
        why_ = Why::TimedOut;
      }
      if (why_) {
        stop_->store(true);
        return;
      }
      wake_.wait_for(guard, base::kCancelPoll);
    }
  }

  CancelFlag cancel_;
  CancelFlag stop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::optional<Why> why_;
  std::thread thread_;
};

}  // namespace

SpentTotal& SpentTotal::operator=(const SpentTotal& other) {
  if (this != &other) {
    double usd = other.read();
    std::lock_guard guard(mutex_);
    usd_ = usd;
  }
  return *this;
}

void SpentTotal::add(double usd) {
  std::lock_guard guard(mutex_);
  usd_ += usd;
}

std::optional<double> SpentTotal::get() const {
  double usd = read();
  if (usd > 0) return usd;
  return std::nullopt;
}

double SpentTotal::read() const {
  std::lock_guard guard(mutex_);
  return usd_;
}

std::string fix_prompt(const std::vector<Finding>& findings) {
  std::string out(kPromptHeader);
  size_t number = 0;
  for (const Finding& finding : findings) {
    std::string location =
        finding.line ? fmt::format("{}:{}", finding.file, *finding.line) : finding.file;
    out += fmt::format("{}. [{}] {} \u2014 {}\n", ++number, finding.severity, location,
                       finding.message);
  }
  return out;
}

std::string fix_system_prompt(const std::filesystem::path& worktree) {
  std::string cwd = base::lossy_utf8(worktree.native());
  std::string out;
  std::string_view text = kSystemPrompt;
  constexpr std::string_view kMark = "{cwd}";
  size_t pos = 0;
  while (true) {
    size_t at = text.find(kMark, pos);
    out += text.substr(pos, at == std::string_view::npos ? at : at - pos);
    if (at == std::string_view::npos) break;
    out += cwd;
    pos = at + kMark.size();
  }
  return out;
}

CliReport parse_cli_report(std::string_view text) {
  CliReport report;
  nlohmann::json value = nlohmann::json::parse(base::trim(text), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return report;
  auto cost = value.find("total_cost_usd");
  if (cost == value.end()) cost = value.find("cost_usd");
  if (cost != value.end() && cost->is_number()) report.cost = cost->get<double>();
  auto is_error = value.find("is_error");
  if (is_error != value.end() && is_error->is_boolean()) report.is_error = is_error->get<bool>();
  auto result = value.find("result");
  if (result != value.end() && result->is_string()) report.result = result->get<std::string>();
  return report;
}

CliFixer::CliFixer(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)) {}

CliFixer CliFixer::claude_code() {
  // The user's own settings only, as every headless run: the repository's `.claude` settings
  // came with the code and would run hooks or widen permissions unasked.
  CliFixer fixer("claude", {"-p", "--output-format", "json", "--permission-mode", "acceptEdits",
                            "--setting-sources", "user"});
  fixer.lookup_ = config::ClaudeCodeConfig{};
  return fixer;
}

CliFixer CliFixer::finding_cli_by(config::ClaudeCodeConfig settings) && {
  lookup_ = std::move(settings);
  return std::move(*this);
}

CliFixer CliFixer::as_profile(std::optional<std::string> profile) && {
  profile_ = std::move(profile);
  return std::move(*this);
}

CliFixer CliFixer::with_timeout(std::chrono::seconds timeout) && {
  timeout_ = timeout;
  return std::move(*this);
}

void CliFixer::apply(const std::filesystem::path& worktree, const std::vector<Finding>& findings) {
  if (findings.empty()) return;
  base::ProcessSpec spec;
  std::optional<std::string> found;
  if (lookup_) found = agent::agent_cli_path(*lookup_);
  spec.argv.push_back(found.value_or(program_));
  spec.argv.insert(spec.argv.end(), arguments_.begin(), arguments_.end());
  spec.cwd = worktree;
  spec.env["CI"] = "1";
  spec.env["NO_COLOR"] = "1";
  if (profile_) {
    if (auto dir = agent::resolve_profile(*profile_)) spec.env["CLAUDE_CONFIG_DIR"] = dir->string();
  }
  spec.in = base::Stdio::Pipe;
  spec.out = base::Stdio::Pipe;
  spec.err = base::Stdio::Pipe;
  // A pass that has to be stopped takes every process the agent started with it, and what it
  // left running ends with the pass.
  spec.new_process_group = true;
  spec.contain = true;

  std::optional<base::Process> child;
  try {
    child.emplace(base::Process::spawn(spec));
  } catch (base::Error& e) {
    throw std::move(e).context(fmt::format("could not start `{}`", program_));
  }

  base::Output end;
  try {
    end = base::run(*child, {.timeout = timeout_, .max_output = kMaxCapture, .cancel = cancel_},
                    fix_prompt(findings));
  } catch (base::Error& e) {
    throw std::move(e).context("headless fix pass failed");
  }
  if (end.cancelled) throw cancelled();
  if (end.timed_out) {
    throw FixPassStopped(Why::TimedOut, base::Error(fmt::format("headless fix pass exceeded {}s",
                                                                timeout_.count())));
  }

  CliReport report = parse_cli_report(base::lossy_utf8(end.out));
  if (report.cost) spent_.add(*report.cost);
  if (end.status.success() && !report.is_error) return;
  std::string detail =
      report.result
          ? *report.result
          : std::string(base::take_chars(base::trim(base::lossy_utf8(end.err)), kDetailChars));
  throw base::Error(fmt::format("`{}` failed: {}", program_, detail));
}

AgentFixer::AgentFixer(config::Config config, agent::ToolsForRun tools)
    : config_(std::move(config)), tools_(std::move(tools)) {}

AgentFixer AgentFixer::as_profile(std::optional<std::string> profile) && {
  profile_ = std::move(profile);
  return std::move(*this);
}

AgentFixer AgentFixer::with_timeout(std::chrono::seconds timeout) && {
  timeout_ = timeout;
  return std::move(*this);
}

void AgentFixer::apply(const std::filesystem::path& worktree,
                       const std::vector<Finding>& findings) {
  if (findings.empty()) return;
  auto timed_out = [this] {
    return FixPassStopped(Why::TimedOut,
                          base::Error(fmt::format("agent fix pass exceeded {}s", timeout_.count()))
                              .context(std::string(kFixFailed)));
  };
  agent::AgentExecutor executor =
      agent::AgentExecutor::from_config(with_profile(config_, profile_), tools_);
  agent::BackendRequest request{.system_prompt = fix_system_prompt(worktree),
                                .prompt = fix_prompt(findings),
                                .resume_session_id = std::nullopt,
                                .working_dir = worktree,
                                .max_turns = std::nullopt};

  // The run is stopped through its own flag, which the watch sets on a cancel or the time-out;
  // the backend then stops the agent CLI.
  PassWatch watch(cancel_, timeout_);
  agent::BackendResult result;
  try {
    result = executor.backend().execute(std::move(request), nullptr, watch.stop_flag());
  } catch (base::Error& e) {
    watch.finish();
    if (watch.why() == Why::Cancelled) throw cancelled();
    if (watch.why() == Why::TimedOut) throw timed_out();
    throw std::move(e).context(std::string(kFixFailed));
  } catch (const std::exception& e) {
    throw base::Error(e.what()).context(std::string(kFixFailed));
  }
  watch.finish();

  if (result.cost_usd) spent_.add(*result.cost_usd);
  // Only the watch sets the run's flag, and it knows why.
  if (std::holds_alternative<agent::Cancelled>(result.stop_reason)) {
    if (watch.why() == Why::TimedOut) throw timed_out();
    throw cancelled();
  }
  if (const auto* error = std::get_if<agent::Error>(&result.stop_reason)) {
    throw base::Error(error->text).context(std::string(kFixFailed));
  }
  if (const auto* none = std::get_if<agent::NoResult>(&result.stop_reason)) {
    throw base::Error(none->text()).context(std::string(kFixFailed));
  }
}

}  // namespace tolva_core::converge
