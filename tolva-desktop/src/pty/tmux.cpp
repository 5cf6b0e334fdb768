#include "tolva-desktop/src/pty/tmux.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/lines.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/shell/login.hpp"

namespace tolva_desktop::pty {
namespace {

constexpr std::string_view kNamePrefix = "tolva-";
constexpr auto kClientPoll = std::chrono::milliseconds(40);
constexpr auto kCapturePoll = std::chrono::milliseconds(60);
constexpr auto kQuietDeadline = std::chrono::seconds(3);
constexpr auto kFirstClientTimeout = std::chrono::seconds(5);
constexpr const char* kHistoryLimit = "50000";
// Set on a pane once its command was typed (or it was there before this Tolva): until then its
// shell is only waiting for the command.
constexpr const char* kTypedOption = "@tolva-typed";
constexpr auto kDeadStatusWait = std::chrono::milliseconds(500);

// Exact-match targets: a bare name would also select the first session it is a prefix of.
std::string session_target(const std::string& name) { return "=" + name; }

void diagnostic(const std::string& line) {
  fmt::print(stderr, "tolva: {}\n", line);
  std::fflush(stderr);
}

// The typing threads still running, so that tests can wait for them. Never destroyed: a
// typing thread may still be running while the process exits.
struct TypingThreads {
  std::mutex mu;
  std::condition_variable done;
  size_t running = 0;
};
TypingThreads& typing_threads() {
  static auto* threads = new TypingThreads();
  return *threads;
}

// Starts a thread nothing waits for. It holds only its own copies; when it cannot start, the
// typing is lost with a line on standard error.
template <class Fn>
bool detach(Fn fn) {
  TypingThreads& threads = typing_threads();
  {
    std::lock_guard lock(threads.mu);
    ++threads.running;
  }
  auto finished = [&threads] {
    std::lock_guard lock(threads.mu);
    if (--threads.running == 0) threads.done.notify_all();
  };
  try {
    std::thread([fn = std::move(fn), finished]() mutable {
      fn();
      finished();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    finished();
    diagnostic(fmt::format("could not start a thread to type into tmux: {}", e.what()));
    return false;
  }
}

// A text tmux takes as it is. tmux reads an argument that ends in ";" as the end of a command,
// and one that ends in "\;" as ending in ";": a last ";" goes to it escaped.
std::string literal(std::string text) {
  if (text.ends_with(';')) text.insert(text.size() - 1, "\\");
  return text;
}

std::vector<std::string> new_session_args(const std::string& name, const std::string& cwd,
                                          bool tuned) {
  std::vector<std::string> args{"new-session", "-d", "-s", name, "-c", literal(cwd)};
  if (!tuned) return args;
  for (const char* setting :
       {"CLAUDE_CODE_NO_FLICKER=1", "COLORTERM=truecolor", "FORCE_COLOR=3", "LANG=C.UTF-8",
        "DISABLE_UPDATE_PROMPT=true", "DISABLE_AUTO_UPDATE=true"}) {
    args.push_back("-e");
    args.push_back(setting);
  }
  return args;
}

// tmux commands run as one list: each after a ";" argument.
std::vector<std::string> command_list(std::initializer_list<std::vector<std::string>> commands) {
  std::vector<std::string> args;
  for (const auto& command : commands) {
    if (!args.empty()) args.push_back(";");
    args.insert(args.end(), command.begin(), command.end());
  }
  return args;
}

// A pane keeps the history limit in force when it was made, and new-session makes its first
// pane before any option of the session can be set: the deep history goes on the session, and
// a window made after it takes the place of the first one.
std::vector<std::string> deep_history_args(const std::string& name, const std::string& cwd) {
  const std::string target = tmux_pane_target(name);
  return command_list({{"set-option", "-t", target, "history-limit", kHistoryLimit},
                       {"new-window", "-d", "-t", target, "-c", literal(cwd)},
                       {"kill-window", "-t", target}});
}

std::vector<std::string> option_args(const std::string& name, bool typed) {
  struct Option {
    const char* scope;
    const char* option;
    const char* value;
  };
  static constexpr Option kOptions[] = {
      {nullptr, "status", "off"},
      {nullptr, "destroy-unattached", "off"},
      {nullptr, "mouse", "off"},
      {nullptr, "history-limit", kHistoryLimit},
      {nullptr, "focus-events", "on"},
      {"-w", "remain-on-exit", "on"},
      {"-p", "allow-passthrough", "on"},
      // Keys reach the pane past tmux's key tables; a user who attaches a client of their own
      // still finds no prefix key there that would act on the agent's session.
      {nullptr, "prefix", "None"},
      {nullptr, "prefix2", "None"},
  };
  // set-option takes a pane target, through which it finds the session and window as well.
  std::string target = tmux_pane_target(name);
  std::vector<std::string> args;
  for (const Option& o : kOptions) {
    if (!args.empty()) args.push_back(";");
    args.push_back("set-option");
    if (o.scope) args.push_back(o.scope);
    args.insert(args.end(), {"-t", target, o.option, o.value});
  }
  // A pane whose program ended is dead (remain-on-exit keeps it for tmux, not for us): tmux tells
  // the pane's client so. A hook that let the clients go, as an earlier Tolva set, would lose
  // the last output of the pane on its way to the client.
  args.insert(args.end(), {";", "set-hook", "-u", "-t", target, "pane-died"});
  // A dead pane says nothing of its own: the page tells the end in the user's language. Older
  // tmux has no such option and writes its line anyway.
  args.insert(args.end(),
              {";", "set-option", "-q", "-w", "-t", target, "remain-on-exit-format", ""});
  if (typed) args.insert(args.end(), {";", "set-option", "-p", "-t", target, kTypedOption, "1"});
  return args;
}

}  // namespace

const std::optional<std::string>& tmux_bin() {
  // Never destroyed: detached typing threads may still be running while the process exits.
  static const auto* bin = new std::optional<std::string>([]() -> std::optional<std::string> {
    auto found = tolva_core::shell::which_login("tmux");
    if (found && found->empty()) return std::nullopt;
    return found;
  }());
  return *bin;
}

std::string tmux_pane_target(const std::string& name) { return "=" + name + ":"; }

std::string tmux_session_name(std::string_view session_id) {
  std::string name(kNamePrefix);
  size_t i = 0;
  while (i < session_id.size()) {
    char32_t cp = base::next_code_point(session_id, i);
    if (cp == U'-' || base::is_alphanumeric(cp)) {
      base::append_code_point(name, cp);
    } else {
      name += '_';
    }
  }
  return name;
}

bool wait_for_typing(std::chrono::milliseconds timeout) {
  TypingThreads& threads = typing_threads();
  std::unique_lock lock(threads.mu);
  return threads.done.wait_for(lock, timeout, [&] { return threads.running == 0; });
}

Tmux Tmux::process() { return Tmux(tmux_bin()); }

Tmux::Result Tmux::run_collect(const std::vector<std::string>& args) const {
  Result result;
  if (!bin_) return result;
  base::ProcessSpec spec;
  spec.argv.push_back(*bin_);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env["TMUX"] = std::nullopt;
  spec.env["TMUX_PANE"] = std::nullopt;
  try {
    base::Output out = base::run(std::move(spec));
    result.started = true;
    result.success = out.status.success();
    result.out = std::move(out.out);
  } catch (const base::Error&) {
  }
  return result;
}

bool Tmux::run(const std::vector<std::string>& args) const { return run_collect(args).success; }

bool Tmux::has_session(std::string_view session_id) const {
  if (!bin_ || !tolva_core::session::is_session_id(session_id)) return false;
  return run({"has-session", "-t", session_target(tmux_session_name(session_id))});
}

bool Tmux::create_session(const std::string& name, const std::string& cwd) const {
  if (!run(new_session_args(name, cwd, true))) {
    if (!run(new_session_args(name, cwd, false))) return false;
    diagnostic(
        "tmux rejected `new-session -e` (needs 3.2+); the agent will run without tolva's "
        "terminal tuning");
  }
  deepen_history(name, cwd);
  return true;
}

void Tmux::deepen_history(const std::string& name, const std::string& cwd) const {
  if (!run(deep_history_args(name, cwd))) {
    diagnostic(fmt::format("could not give {} a history of {} lines; it keeps tmux's default", name,
                           kHistoryLimit));
  }
}

void Tmux::apply_options(const std::string& name, bool typed) const {
  if (!run(option_args(name, typed))) {
    diagnostic(fmt::format(
        "could not apply tmux options to {}; the terminal will work but may show a status bar, "
        "fight the mouse, or redraw coarsely",
        name));
  }
}

bool Tmux::create_with_options(const std::string& name, const std::string& cwd) const {
  // One run of tmux does all when all works; tmux stops a list at the first command that fails.
  if (run(command_list({new_session_args(name, cwd, true), deep_history_args(name, cwd),
                        option_args(name, false)}))) {
    return true;
  }
  // Then step by step, each step telling its own failure. A session made before the failure has
  // its history deepened again, which leaves it as once.
  if (!run({"has-session", "-t", session_target(name)})) {
    if (!create_session(name, cwd)) return false;
  } else {
    deepen_history(name, cwd);
  }
  apply_options(name, false);
  return true;
}

std::vector<std::string> Tmux::attach_args(const std::string& name) {
  return {"-u", "-C", "attach-session", "-t", session_target(name)};
}

bool Tmux::wait_for_client(const std::string& name, std::chrono::milliseconds timeout) const {
  if (!bin_) return false;
  auto start = std::chrono::steady_clock::now();
  while (true) {
    Result r = run_collect({"list-clients", "-t", session_target(name), "-F", "#{client_name}"});
    if (r.success) {
      std::string_view out(r.out);
      size_t first = out.find_first_not_of(" \t\n\r\f\v");
      if (first != std::string_view::npos) return true;
    }
    if (std::chrono::steady_clock::now() - start >= timeout) return false;
    std::this_thread::sleep_for(kClientPoll);
  }
}

bool Tmux::wait_until_quiet(const std::string& name) const {
  if (!bin_) return false;
  auto deadline = std::chrono::steady_clock::now() + kQuietDeadline;
  std::optional<std::string> reference;
  int repeats = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kCapturePoll);
    Result r = run_collect({"capture-pane", "-p", "-t", tmux_pane_target(name)});
    if (!r.started) return false;
    if (reference && *reference == r.out) {
      if (repeats == 2) return true;
      ++repeats;
    } else {
      reference = std::move(r.out);
      repeats = 0;
    }
  }
  return false;
}

std::optional<Tmux::PaneEnd> Tmux::ended_pane(const std::string& name) const {
  auto number = [](const std::string& text) -> std::optional<uint32_t> {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  // A pane reads as dead once its output has ended, a moment before tmux has its program's
  // status: that is waited for a little. A signal is told by tmux 3.4 and later only.
  const auto deadline = std::chrono::steady_clock::now() + kDeadStatusWait;
  while (true) {
    Result r = run_collect({"display-message", "-p", "-t", tmux_pane_target(name),
                            "#{pane_dead}\n#{pane_dead_status}\n#{pane_dead_signal}"});
    if (!r.success) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string_view line : base::split_lines(r.out)) lines.push_back(base::trim(line));
    lines.resize(3);
    if (lines[0] != "1") return std::nullopt;
    PaneEnd end;
    if (auto status = number(lines[1])) {
      end.code = status;
    } else if (auto signal = number(lines[2]); signal && *signal < 128) {
      end.code = 128 + *signal;
    }
    if (end.code || std::chrono::steady_clock::now() >= deadline) return end;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void Tmux::end_if_dead(const std::string& name) const {
  // One tmux command decides and ends, so a session made afresh meanwhile is never the one
  // ended.
  run({"if-shell", "-F", "-t", tmux_pane_target(name), "#{pane_dead}",
       "kill-session -t '" + session_target(name) + "'"});
}

void Tmux::type_into(const std::string& name, const std::string& text) const {
  const std::string target = tmux_pane_target(name);
  // In one run: the shell's line cleared, the text typed as it is (after "--" a text that starts
  // with "-" is still text, not a flag of send-keys), Enter, and the pane marked typed: from now
  // on its return to its shell means its program ended.
  run(command_list({{"send-keys", "-t", target, "C-u"},
                    {"send-keys", "-t", target, "-l", "--", literal(text)},
                    {"send-keys", "-t", target, "Enter"},
                    {"set-option", "-p", "-t", target, kTypedOption, "1"}}));
}

void ClientAttached::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool ClientAttached::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}

void Tmux::start_first_command(const std::string& name, const std::string& command,
                               std::shared_ptr<ClientAttached> attached) const {
  detach([tmux = *this, name, command, attached] {
    // tmux is asked once the terminal has seen its client attach: asked before, it would only
    // answer that none is there yet, and the next ask comes a poll's pause later.
    const auto start = std::chrono::steady_clock::now();
    if (attached) attached->wait_for(kFirstClientTimeout);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!tmux.wait_for_client(
            name, std::max(kFirstClientTimeout - spent, std::chrono::milliseconds(0)))) {
      diagnostic(fmt::format("no tmux client attached to {}; command not sent", name));
      return;
    }
    tmux.wait_until_quiet(name);
    tmux.type_into(name, command);
  });
}

std::string shell_test_format() {
  std::string shells =
      "sh|bash|zsh|fish|dash|ksh|mksh|oksh|tcsh|csh|ash|yash|posh|elvish|nu|xonsh|pwsh|rc|es|"
      "busybox";
  // The login shell by its name, when the name is one a pattern holds as it is.
  if (const char* login = std::getenv("SHELL")) {
    std::string_view name(login);
    name.remove_prefix(std::min(name.size(), name.rfind('/') + 1));
    while (name.starts_with('-')) name.remove_prefix(1);
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        })) {
      shells += "|" + std::string(name);
    }
  }
  // tmux names the program as a window would be named: its leading "-" and its folder gone.
  return "#{||:#{m/r:^(" + shells +
         ")$,#{pane_current_command}},#{||:#{==:#{pane_current_command},},"
         "#{==:#{pane_current_command},#{b:default-shell}}}}";
}

std::string shell_watch_format() {
  return fmt::format("#{{?{},{},}}", kTypedOption, shell_test_format());
}

bool Tmux::pane_runs_shell(const std::string& name) const {
  Result r = run_collect({"display-message", "-p", "-t", tmux_pane_target(name),
                          "#{pane_dead}" + shell_test_format()});
  // A pane tmux cannot describe is treated as one where typing is not safe.
  return !r.success || base::trim(r.out) != "00";
}

Handoff Tmux::send_to_agent(std::string_view session_id, const std::string& text) const {
  if (!has_session(session_id)) return Handoff::NoSession;
  std::string name = tmux_session_name(session_id);
  // With the agent gone the pane is back at its shell, which would run the text as commands:
  // the caller then goes without the pane.
  if (pane_runs_shell(name)) return Handoff::NoSession;
  if (!wait_until_quiet(name)) return Handoff::Busy;
  // The text is only typed once the pane is quiet again, so a user's last keys are not mixed in.
  if (!detach([tmux = *this, name, text] {
        tmux.wait_until_quiet(name);
        if (tmux.pane_runs_shell(name)) {
          diagnostic(fmt::format("the agent in {} exited; the text was not typed", name));
          return;
        }
        tmux.type_into(name, text);
      })) {
    return Handoff::Busy;
  }
  return Handoff::Sent;
}

uint32_t Tmux::clean_orphan_agents() const {
  tolva_core::session::SessionManager store;
  std::set<std::string> known;
  for (const auto& session : store.list_sessions(100000, 0)) {
    known.insert(tmux_session_name(session.id));
  }
  if (!bin_) return 0;
  base::ProcessSpec spec;
  spec.argv = {*bin_, "list-sessions", "-F", "#{session_name}"};
  spec.env["TMUX"] = std::nullopt;
  spec.env["TMUX_PANE"] = std::nullopt;
  base::Output listing;
  try {
    listing = base::run(std::move(spec));
  } catch (const base::Error& e) {
    throw base::Error("could not list tmux sessions: " + e.outermost());
  }
  if (!listing.status.success()) return 0;  // no server: nothing to end
  uint32_t ended = 0;
  std::string text = base::lossy_utf8(listing.out);
  for (std::string_view listed : base::split_lines(text)) {
    std::string line = base::trim(listed);
    if (!line.starts_with(kNamePrefix) || known.contains(line)) continue;
    if (run({"kill-session", "-t", session_target(line)})) ++ended;
  }
  return ended;
}

Handoff send_to_agent(std::string_view session_id, const std::string& text) {
  return Tmux::process().send_to_agent(session_id, text);
}

}  // namespace tolva_desktop::pty
