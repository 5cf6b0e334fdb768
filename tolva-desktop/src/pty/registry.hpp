#pragma once
// PtyRegistry: the open terminals of the session panes, their reader threads and the events
// they send ("pty:data", "pty:exit"), and the agent status of a session (AgentStatus).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/fd.hpp"
#include "base/src/record.hpp"
#include "tolva-desktop/src/ipc/events.hpp"
#include "tolva-desktop/src/pty/output_pacer.hpp"
#include "tolva-desktop/src/pty/pty_process.hpp"
#include "tolva-desktop/src/pty/reader_wakeup.hpp"
#include "tolva-desktop/src/pty/tmux.hpp"

namespace tolva_desktop::pty {

// How a terminal's child starts (registry.cpp).
struct Launch;

// Answer of agent_status.
struct AgentStatus {
  bool attached = false;   // the registry holds a terminal for the session
  bool persisted = false;  // the session's tmux session exists
  bool tmux = false;       // a tmux executable was found
};

// One open terminal. Releasing it closes its descriptors and stops its reader; it neither kills
// nor waits for the child.
struct Pty {
  base::UniqueFd writer;
  base::UniqueFd master;
  PtyChild child;
  uint64_t generation = 0;
  std::shared_ptr<ReaderWakeup> stop;
  // The pane target of a tmux pane's control client ("=name:"); empty for a plain terminal.
  std::string control;
  // The terminal's columns and rows, (cols << 16) | rows, as its reader sizes the pane with.
  std::shared_ptr<std::atomic<uint32_t>> size;

  Pty(base::UniqueFd writer, base::UniqueFd master, PtyChild child, uint64_t generation,
      std::shared_ptr<ReaderWakeup> stop);
  Pty(Pty&&) = default;
  Pty& operator=(Pty&&) = default;
  ~Pty();
};

// The open terminals, at most one per session id. A terminal leaves the registry through
// pty_close or pty_end (no event), when a later pty_open of the id replaces it (its reader then
// ends silently), or when its reader reaches the end of the output while it is still the
// registered one, which is the only way "pty:exit" is sent. Every "pty:data" of a terminal comes
// before its "pty:exit".
//
// The lock is held while a terminal is written to, resized, or killed and reaped, never while
// tmux runs and never with another lock. Reader threads belong to the registry: its destructor
// (or shutdown()) kills every child and joins them, so no reader outlives the event sink that
// the registry's owner keeps alive until then.
class PtyRegistry {
 public:
  // Terminals use the process-wide tmux, looked up on first use.
  PtyRegistry();
  // Terminals use `tmux` (none: plain login shells).
  explicit PtyRegistry(Tmux tmux);
  ~PtyRegistry();
  PtyRegistry(const PtyRegistry&) = delete;
  PtyRegistry& operator=(const PtyRegistry&) = delete;

  Tmux tmux() const;

  // Opens (or reopens) the session's terminal in `cwd`: a tmux client attached to the session's
  // tmux session when there is tmux (a new tmux session gets `command` typed once a client is
  // attached; one whose pane is dead is made afresh), else the login shell running `command`, or
  // interactive without one. Output goes to `events` as "pty:data" and the end as "pty:exit";
  // with tmux the end is the pane's program's, after which its tmux session is gone. Throws
  // base::Error with the text for the page; the registry then holds no terminal for the id, and
  // no tmux session was made for it.
  void pty_open(ipc::EventSink& events, const std::string& session_id, const std::string& cwd,
                const std::optional<std::string>& command, uint16_t cols, uint16_t rows);
  // Types `data`; an id without terminal is no error. Throws "terminal write failed: …".
  void pty_write(std::string_view session_id, std::string_view data);
  // Errors and unknown ids are ignored.
  void pty_resize(std::string_view session_id, uint16_t cols, uint16_t rows);
  // Ends the terminal's child with its whole process group (hang-up, then kill) and reaps it; a
  // tmux session behind it keeps running.
  void pty_close(std::string_view session_id);
  // pty_close, then the end of the session's tmux session.
  void pty_end(std::string_view session_id);

  // How long a reader waits for the page to take its output before it sends more anyway; for
  // terminals opened after the call. Tests change it.
  void set_taken_wait(std::chrono::milliseconds wait) {
    taken_wait_ms_ = static_cast<int>(wait.count());
  }
  bool pty_alive(std::string_view session_id);
  AgentStatus agent_status(std::string_view session_id);

  // Closes every terminal and waits for the reader threads.
  void shutdown();

 private:
  // Starts the child of `launch` on `pair`, registers its terminal and starts its reader.
  void start_terminal(ipc::EventSink& events, const std::string& session_id, const Tmux& tmux,
                      const Launch& launch, PtyPair pair, uint32_t packed_size);
  // `tmux_name`: the tmux session the terminal's client is attached to, if any; `attached`, set
  // once that client is.
  void read_terminal(ipc::EventSink& events, std::string session_id,
                     std::optional<std::string> tmux_name, std::shared_ptr<ClientAttached> attached,
                     base::UniqueFd reader, std::shared_ptr<ReaderWakeup> stop, OutputPacer pacer,
                     std::shared_ptr<std::atomic<uint32_t>> size, uint64_t generation);
  // The terminal of the id, out of the registry, while it is the one of `generation`.
  std::optional<Pty> take_registered(std::string_view session_id, uint64_t generation);
  // Reaps the terminal of a reader that reached the end and sends its "pty:exit", unless it was
  // closed or replaced meanwhile.
  void report_end(ipc::EventSink& events, const std::string& session_id,
                  const std::optional<std::string>& tmux_name, bool pane_ended,
                  uint64_t generation);
  void reader_finished(uint64_t generation);
  void join_finished_readers();

  std::optional<Tmux> fixed_tmux_;
  std::mutex mu_;
  std::map<std::string, Pty, std::less<>> ptys_;
  std::atomic<uint64_t> next_generation_{0};
  std::atomic<int> taken_wait_ms_;

  // Reader threads by generation; the ones that have ended wait here to be joined.
  std::mutex threads_mu_;
  std::map<uint64_t, std::thread> readers_;
  std::vector<uint64_t> finished_;
};

}  // namespace tolva_desktop::pty

template <>
struct base::json::Record<tolva_desktop::pty::AgentStatus> {
  using T = tolva_desktop::pty::AgentStatus;
  static constexpr std::string_view name = "AgentStatus";
  static inline const auto fields =
      std::tuple{required("attached", &T::attached), required("persisted", &T::persisted),
                 required("tmux", &T::tmux)};
};
