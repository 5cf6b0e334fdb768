#pragma once
// Tmux: everything that talks to tmux, which keeps a session's agent alive between panes;
// tmux_bin, tmux_session_name, Handoff and send_to_agent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_desktop::pty {

// The tmux executable as the login shell finds it, looked up on the first call and then fixed
// for the life of the process, found or not. Callers that arrive during the look-up wait for it.
const std::optional<std::string>& tmux_bin();

// Waits until no thread started to type into a pane (start_first_command, send_to_agent) is
// still running, at most `timeout`; true when none is. For tests, which must not change the
// environment under a thread that is still starting tmux.
bool wait_for_typing(std::chrono::milliseconds timeout);

// "tolva-" and the id with every character that is neither alphanumeric nor "-" made "_".
std::string tmux_session_name(std::string_view session_id);

// The exact-match target of the pane of tmux session `name`: "=name:".
std::string tmux_pane_target(const std::string& name);

// A tmux format of a pane that is 1 while its foreground program is a shell (a known one, tmux's
// default shell or the login shell) or cannot be told, else 0.
std::string shell_test_format();
// shell_test_format once the pane's command was typed into it (or it was there when this Tolva
// came to it), empty before: until then the pane's shell waits for the command.
std::string shell_watch_format();

// What became of a text handed to a session's agent.
enum class Handoff : uint8_t { Sent = 0, Busy = 1, NoSession = 2 };

// Set once a terminal's tmux client is attached; the typing of the pane's first command waits
// for it.
class ClientAttached {
 public:
  void set();
  // True once set; false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One tmux executable, or none. Without one every operation answers that there is nothing to
// do. Sessions are addressed by exact name only ("=name", and "=name:" for their pane), so one
// session's name can never select another that it is a prefix of, and the variables that tie a
// tmux client to an outer tmux (TMUX, TMUX_PANE) are kept from every tmux we start. Copyable;
// each call runs tmux afresh and waits for it.
class Tmux {
 public:
  explicit Tmux(std::optional<std::string> bin) : bin_(std::move(bin)) {}
  // The process-wide one (tmux_bin).
  static Tmux process();

  bool found() const { return bin_.has_value(); }
  const std::optional<std::string>& bin() const { return bin_; }

  // True only when tmux started and exited with status 0.
  bool run(const std::vector<std::string>& args) const;
  // Whether the session's tmux session exists; false for a text that is no session id.
  bool has_session(std::string_view session_id) const;

  // A detached session `name` in `cwd` with the terminal tuning variables; without them, and a
  // line on standard error, when this tmux cannot set variables on a new session. Its pane is
  // made once the session's deep history is in force. False when neither form works.
  bool create_session(const std::string& name, const std::string& cwd) const;
  // The options every attach gets (no status bar, no mouse, deep history, pass-through, no
  // prefix key, no text of tmux's on a dead pane...). `typed`: the pane's command, if any, is not
  // to be typed by this open. A failure is a line on standard error only.
  void apply_options(const std::string& name, bool typed) const;
  // create_session and then apply_options for a pane whose command is to be typed, in one run of
  // tmux when all of it works. False when no session could be made.
  bool create_with_options(const std::string& name, const std::string& cwd) const;

  // How the program of a dead pane ended: its exit code, 128 plus the signal number when a
  // signal ended it, none when tmux does not say.
  struct PaneEnd {
    std::optional<uint32_t> code;
  };
  // How the pane of session `name` ended; none while it runs, or when tmux cannot tell.
  std::optional<PaneEnd> ended_pane(const std::string& name) const;
  // Ends session `name` if, at that moment, its pane is dead.
  void end_if_dead(const std::string& name) const;
  // The arguments that attach a control-mode client to `name`, after the executable.
  static std::vector<std::string> attach_args(const std::string& name);

  // Polls every 40 ms until a client is attached to `name`; false when none is by `timeout`.
  bool wait_for_client(const std::string& name, std::chrono::milliseconds timeout) const;
  // Polls the pane every 60 ms until four captures in a row are the same; false when it keeps
  // changing for 3 seconds or tmux cannot start.
  bool wait_until_quiet(const std::string& name) const;
  // Clears the shell's input line, types `text` literally (also one that starts with "-" or ends
  // with ";") and presses Enter.
  void type_into(const std::string& name, const std::string& text) const;

  // A detached thread that waits for the pane's first client and a quiet pane, then types
  // `command`. With `attached`, tmux is asked for the client once that is set (or 5 seconds
  // passed).
  void start_first_command(const std::string& name, const std::string& command,
                           std::shared_ptr<ClientAttached> attached = nullptr) const;
  // Whether the pane is dead, or its foreground process is a shell (a known one, tmux's default
  // shell or the login shell) or cannot be told: no agent is there to take typed text.
  bool pane_runs_shell(const std::string& name) const;
  // Hands `text` to the agent in the session's pane when the pane is quiet: waits up to about
  // 3 seconds, then a detached thread types it. A pane that runs a shell is answered NoSession:
  // typed text would run as shell commands.
  Handoff send_to_agent(std::string_view session_id, const std::string& text) const;

  // Ends every "tolva-" tmux session that belongs to no stored session; the number ended.
  // Throws base::Error when the store cannot be listed or tmux cannot be started.
  uint32_t clean_orphan_agents() const;

 private:
  struct Result {
    bool started = false;
    bool success = false;
    std::string out;
  };
  Result run_collect(const std::vector<std::string>& args) const;
  // The deep history create_session gives; a failure is a line on standard error.
  void deepen_history(const std::string& name, const std::string& cwd) const;

  std::optional<std::string> bin_;
};

// Tmux::process().send_to_agent; blocks its caller up to about 3 seconds.
Handoff send_to_agent(std::string_view session_id, const std::string& text);

}  // namespace tolva_desktop::pty
