#include "tolva-desktop/src/pty/registry.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/mcp/attach.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-desktop/src/ipc/events.hpp"
#include "tolva-desktop/src/pty/control.hpp"
#include "tolva-desktop/src/pty/output_pacer.hpp"
#include "tolva-desktop/src/pty/take_utf8.hpp"

namespace tolva_desktop::pty {

// How a terminal's child starts: the login shell, or a tmux client attached to the session's tmux
// session.
struct Launch {
  PtyCommand run;
  std::optional<std::string> tmux_name;      // the tmux session the client is attached to
  bool created = false;                      // that tmux session was made for this open
  std::optional<std::string> first_command;  // typed into it once a client is attached
  std::shared_ptr<ClientAttached> attached;  // set by the terminal's reader when that is

  // A tmux session made for a terminal that then failed to open would be re-attached by the next
  // open without its command: it goes with the failure.
  void forget(const Tmux& tmux) const {
    if (tmux_name && created) tmux.run({"kill-session", "-t", "=" + *tmux_name});
  }
};

namespace {

constexpr size_t kReadSize = 8192;
// A page that never says it took an event holds the reader back this long at most.
constexpr std::chrono::milliseconds kTakenWait{1000};

// $SHELL, or /bin/bash when it is unset or not text. An empty value is kept: the start then
// fails with the system's message rather than quietly running another shell.
std::string login_shell_program() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || !base::is_valid_utf8(shell)) return "/bin/bash";
  return shell;
}

base::Error failure(std::string_view lead, const base::Error& e) {
  return base::Error(std::string(lead) + e.outermost());
}

// A terminal starts only in a folder it can enter. Checked before anything is made: tmux would
// make a session anyway, in a folder of its own, and keep it for the next open.
void check_folder(const std::string& cwd) {
  struct stat st;
  int err = 0;
  if (cwd.empty()) {
    err = ENOENT;
  } else if (::stat(cwd.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  } else if (::access(cwd.c_str(), X_OK) != 0) {
    err = errno;
  }
  if (err != 0) throw base::Error("could not start the terminal: " + base::os_error_text(err));
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error(base::os_error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

uint32_t pack_size(uint16_t cols, uint16_t rows) {
  return static_cast<uint32_t>(cols) << 16 | rows;
}

// The id names the tmux session and the cockpit's files of the session. The folder reaches tmux
// and the system, the command tmux and the shell: cut at a NUL, either would open or run
// something else than asked.
void check_request(const std::string& session_id, const std::string& cwd,
                   const std::optional<std::string>& command) {
  if (!tolva_core::session::is_session_id(session_id)) {
    throw base::Error("Session not found: " + session_id);
  }
  base::refuse_nul(cwd, "a terminal folder");
  if (command) base::refuse_nul(*command, "an agent command");
}

// The command trimmed; none when it is blank. The agent in the pane gets the cockpit's tools for
// its session.
std::optional<std::string> agent_command_of(const std::optional<std::string>& command,
                                            const std::string& session_id) {
  if (!command) return std::nullopt;
  std::string trimmed = base::trim(*command);
  if (trimmed.empty()) return std::nullopt;
  return tolva_core::mcp::attach_cockpit(std::move(trimmed), session_id,
                                         tolva_core::mcp::running_executable());
}

Launch shell_launch(const std::optional<std::string>& agent_command) {
  Launch launch;
  launch.run.program = login_shell_program();
  // After "--" a command that starts with "-" is still the command, not an option.
  launch.run.args = agent_command ? std::vector<std::string>{"-lc", "--", *agent_command}
                                  : std::vector<std::string>{"-l"};
  return launch;
}

// `secondary`: the terminal the client gets.
Launch tmux_launch(const Tmux& tmux, const std::string& session_id, const std::string& cwd,
                   const std::optional<std::string>& agent_command, int secondary) {
  Launch launch;
  std::string name = tmux_session_name(session_id);
  bool exists = tmux.has_session(session_id);
  // A session whose program ended while no pane showed it is made afresh, as after an end seen in
  // the pane.
  if (exists && tmux.ended_pane(name)) {
    tmux.end_if_dead(name);
    exists = tmux.has_session(session_id);
  }
  // A command for a tmux session that already runs is not typed: its agent is still there.
  if (!exists) {
    if (!tmux.create_with_options(name, cwd)) {
      throw base::Error("could not create the tmux session");
    }
    launch.created = true;
    if (agent_command) {
      launch.first_command = *agent_command;
      launch.attached = std::make_shared<ClientAttached>();
    }
  } else {
    tmux.apply_options(name, true);
  }
  launch.tmux_name = name;
  launch.run.program = *tmux.bin();
  launch.run.args = Tmux::attach_args(name);
  // The client speaks tmux's control protocol, which a terminal of ours must not cook.
  try {
    make_raw(secondary);
  } catch (const base::Error& e) {
    launch.forget(tmux);
    throw failure("could not open a pty: ", e);
  }
  launch.run.env["TMUX"] = std::nullopt;
  launch.run.env["TMUX_PANE"] = std::nullopt;
  return launch;
}

// The bytes a terminal's reader reads, made output to decode. A tmux pane's client tells its
// output, and its end, in notifications; a plain terminal's bytes are its output.
class TerminalBytes {
 public:
  // `client`: the terminal, to answer the client on; `size`: the pane's, packed.
  TerminalBytes(ipc::EventSink& events, const std::string& session_id,
                const std::optional<std::string>& tmux_name, int client,
                const std::atomic<uint32_t>& size, std::shared_ptr<ClientAttached> attached)
      : events_(events),
        session_id_(session_id),
        tmux_name_(tmux_name),
        client_(client),
        size_(size),
        attached_(std::move(attached)) {
    if (tmux_name_) {
      control_.emplace();
      shell_watch_ = shell_watch_format();
    }
  }

  // Output not decoded yet. It keeps its room from read to read.
  std::string& pending() { return pending_; }
  // The client said the pane ended; it may still be there.
  bool pane_ended() const { return control_ && control_->ended(); }

  void take(std::string_view bytes) {
    if (!control_) {
      pending_.append(bytes);
      return;
    }
    pending_ += control_->feed(bytes);
    // The page may be gone; the terminal goes on.
    if (auto shell = control_->take_shell()) {
      events_.try_send(ipc::events::kPtyProgram, {session_id_, *shell});
    }
    // Once attached, the client sizes the pane, watches its end and asks for what it shows; once
    // the pane ended, for what it showed last.
    if (control_->take_request()) {
      const uint32_t now = size_.load();
      try {
        write_all(client_, control_attach_commands(
                               tmux_pane_target(*tmux_name_), static_cast<uint16_t>(now >> 16),
                               static_cast<uint16_t>(now & 0xFFFF), shell_watch_));
      } catch (const base::Error&) {
        // The client is going: its end follows.
      }
      // The pane has its size by now: the first command's wait for a quiet pane may start.
      if (attached_) attached_->set();
    }
  }

 private:
  ipc::EventSink& events_;
  const std::string& session_id_;
  const std::optional<std::string>& tmux_name_;
  int client_;
  const std::atomic<uint32_t>& size_;
  std::shared_ptr<ClientAttached> attached_;
  std::optional<ControlStream> control_;
  std::string shell_watch_;
  std::string pending_;
};

// Reads the output that is already waiting, while it fits in the event it joins. False at the end
// of the output.
bool read_waiting(int reader, TerminalBytes& bytes, OutputPacer& pacer) {
  char buf[kReadSize];
  while (pacer.ready().size() + bytes.pending().size() < OutputPacer::kBatchSize) {
    pollfd more = {reader, POLLIN, 0};
    if (::poll(&more, 1, 0) <= 0 || (more.revents & POLLIN) == 0) return true;
    ssize_t m = ::read(reader, buf, sizeof buf);
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && errno == EAGAIN) return true;
    if (m <= 0) return false;
    bytes.take(std::string_view(buf, static_cast<size_t>(m)));
  }
  return true;
}

// Passes the terminal's output through `pacer` until its end or `stop`. True when the pane's
// client said the pane ended.
bool pass_output(int reader, const ReaderWakeup& stop, TerminalBytes& bytes, OutputPacer& pacer) {
  char buf[kReadSize];
  while (true) {
    pacer.send_due();
    pollfd fds[3] = {{stop.fd(), POLLIN, 0},
                     {pacer.taken_fd(), POLLIN, 0},
                     {pacer.has_room() ? reader : -1, POLLIN, 0}};
    int polled = ::poll(fds, 3, pacer.wait_ms());
    if (polled < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents != 0) return false;
    pacer.after_poll(polled == 0, fds[1].revents != 0);
    if (fds[2].revents == 0) continue;
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of output, or EIO once no process holds the terminal.
    bool ended = n <= 0;
    if (!ended) {
      bytes.take(std::string_view(buf, static_cast<size_t>(n)));
      // Output that is already waiting goes in the same event.
      ended = !read_waiting(reader, bytes, pacer);
    }
    take_utf8(bytes.pending(), pacer.ready());
    if (ended || bytes.pane_ended()) {
      pacer.send_all();
      return bytes.pane_ended();
    }
  }
}

}  // namespace

Pty::Pty(base::UniqueFd writer, base::UniqueFd master, PtyChild child, uint64_t generation,
         std::shared_ptr<ReaderWakeup> stop)
    : writer(std::move(writer)),
      master(std::move(master)),
      child(std::move(child)),
      generation(generation),
      stop(std::move(stop)) {}

Pty::~Pty() {
  if (stop) stop->signal();
}

PtyRegistry::PtyRegistry() { set_taken_wait(kTakenWait); }
PtyRegistry::PtyRegistry(Tmux tmux) : fixed_tmux_(std::move(tmux)) { set_taken_wait(kTakenWait); }
PtyRegistry::~PtyRegistry() { shutdown(); }

Tmux PtyRegistry::tmux() const { return fixed_tmux_ ? *fixed_tmux_ : Tmux::process(); }

void PtyRegistry::pty_open(ipc::EventSink& events, const std::string& session_id,
                           const std::string& cwd, const std::optional<std::string>& command,
                           uint16_t cols, uint16_t rows) {
  check_request(session_id, cwd, command);
  join_finished_readers();
  pty_close(session_id);
  check_folder(cwd);

  PtyPair pair;
  try {
    pair = open_pty(rows, cols);
  } catch (const base::Error& e) {
    throw failure("could not open a pty: ", e);
  }
  std::optional<std::string> agent_command = agent_command_of(command, session_id);
  Tmux tmux = this->tmux();
  Launch launch = tmux.found()
                      ? tmux_launch(tmux, session_id, cwd, agent_command, pair.secondary.get())
                      : shell_launch(agent_command);
  launch.run.cwd = cwd;
  launch.run.env["TERM"] = "xterm-256color";
  start_terminal(events, session_id, tmux, launch, std::move(pair), pack_size(cols, rows));
  if (launch.first_command) {
    tmux.start_first_command(*launch.tmux_name, *launch.first_command, launch.attached);
  }
}

void PtyRegistry::start_terminal(ipc::EventSink& events, const std::string& session_id,
                                 const Tmux& tmux, const Launch& launch, PtyPair pair,
                                 uint32_t packed_size) {
  std::optional<PtyChild> child;
  try {
    child.emplace(PtyChild::spawn(launch.run, pair.secondary.get()));
  } catch (const base::Error& e) {
    launch.forget(tmux);
    throw failure("could not start the terminal: ", e);
  }
  pair.secondary.reset();
  // From here a failure must not leave the child running unseen.
  auto abandon = [&] {
    child->end();
    launch.forget(tmux);
  };
  base::UniqueFd writer, reader;
  std::shared_ptr<ReaderWakeup> stop;
  std::optional<OutputPacer> pacer;
  try {
    writer = duplicate_fd(pair.master.get());
  } catch (const base::Error& e) {
    abandon();
    throw failure("could not open the terminal's input: ", e);
  }
  try {
    reader = duplicate_fd(pair.master.get());
    stop = std::make_shared<ReaderWakeup>();
    pacer.emplace(events, session_id, std::chrono::milliseconds(taken_wait_ms_.load()));
  } catch (const base::Error& e) {
    abandon();
    throw failure("could not open the terminal's output: ", e);
  }

  auto size = std::make_shared<std::atomic<uint32_t>>(packed_size);
  uint64_t generation = next_generation_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    Pty pty(std::move(writer), std::move(pair.master), std::move(*child), generation, stop);
    if (launch.tmux_name) pty.control = tmux_pane_target(*launch.tmux_name);
    pty.size = size;
    ptys_.insert_or_assign(session_id, std::move(pty));
  }
  try {
    std::lock_guard lock(threads_mu_);
    readers_.emplace(generation,
                     std::thread(&PtyRegistry::read_terminal, this, std::ref(events), session_id,
                                 launch.tmux_name, launch.attached, std::move(reader), stop,
                                 std::move(*pacer), size, generation));
  } catch (const std::system_error& e) {
    std::optional<Pty> taken = take_registered(session_id, generation);
    if (taken) taken->child.end();
    launch.forget(tmux);
    throw base::Error(std::string("could not start the terminal's reader: ") + e.what());
  }
}

void PtyRegistry::read_terminal(ipc::EventSink& events, std::string session_id,
                                std::optional<std::string> tmux_name,
                                std::shared_ptr<ClientAttached> attached, base::UniqueFd reader,
                                std::shared_ptr<ReaderWakeup> stop, OutputPacer pacer,
                                std::shared_ptr<std::atomic<uint32_t>> size, uint64_t generation) {
  TerminalBytes bytes(events, session_id, tmux_name, reader.get(), *size, std::move(attached));
  const bool pane_ended = pass_output(reader.get(), *stop, bytes, pacer);
  // An incomplete character left at the end is dropped.
  reader.reset();
  report_end(events, session_id, tmux_name, pane_ended, generation);
  reader_finished(generation);
}

std::optional<Pty> PtyRegistry::take_registered(std::string_view session_id, uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = ptys_.find(session_id);
  if (it == ptys_.end() || it->second.generation != generation) return std::nullopt;
  std::optional<Pty> taken(std::move(it->second));
  ptys_.erase(it);
  return taken;
}

void PtyRegistry::report_end(ipc::EventSink& events, const std::string& session_id,
                             const std::optional<std::string>& tmux_name, bool pane_ended,
                             uint64_t generation) {
  std::optional<Pty> taken = take_registered(session_id, generation);
  // A terminal no longer registered was closed or replaced: it ends silently.
  if (!taken) return;
  std::optional<uint32_t> code = pane_ended ? taken->child.end() : taken->child.wait();
  taken.reset();
  // The client of a dead pane was let go: the end to report is that of the pane's program, and
  // its session goes, so that the next open starts the session's command afresh.
  if (tmux_name) {
    Tmux tmux = this->tmux();
    if (auto ended = tmux.ended_pane(*tmux_name)) {
      code = ended->code;
      tmux.end_if_dead(*tmux_name);
    }
  }
  // The page may be gone; the terminal goes on.
  events.try_send(ipc::events::kPtyExit, {session_id, code});
}

void PtyRegistry::reader_finished(uint64_t generation) {
  std::lock_guard lock(threads_mu_);
  finished_.push_back(generation);
}

void PtyRegistry::join_finished_readers() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threads_mu_);
    for (uint64_t g : finished_) {
      auto it = readers_.find(g);
      if (it == readers_.end()) continue;
      done.push_back(std::move(it->second));
      readers_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

void PtyRegistry::pty_write(std::string_view session_id, std::string_view data) {
  std::lock_guard lock(mu_);
  auto it = ptys_.find(session_id);
  if (it == ptys_.end()) return;
  const Pty& pty = it->second;
  try {
    // Into a tmux pane the bytes go straight to its program, past every key table of tmux.
    write_all(pty.writer.get(),
              pty.control.empty() ? std::string(data) : control_keys(pty.control, data));
  } catch (const base::Error& e) {
    throw base::Error(std::string("terminal write failed: ") + e.what());
  }
}

void PtyRegistry::pty_resize(std::string_view session_id, uint16_t cols, uint16_t rows) {
  std::lock_guard lock(mu_);
  auto it = ptys_.find(session_id);
  if (it == ptys_.end()) return;
  try {
    if (it->second.control.empty()) {
      resize_pty(it->second.master.get(), rows, cols);
    } else {
      // A client not attached yet takes the size when it is.
      it->second.size->store(pack_size(cols, rows));
      write_all(it->second.writer.get(), control_resize(cols, rows));
    }
  } catch (const base::Error&) {
  }
}

void PtyRegistry::pty_close(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = ptys_.find(session_id);
  if (it == ptys_.end()) return;
  Pty pty = std::move(it->second);
  ptys_.erase(it);
  // Ended first, so the wait under the lock is short; jobs the shell left behind go with it.
  pty.child.end();
}

void PtyRegistry::pty_end(std::string_view session_id) {
  pty_close(session_id);
  Tmux tmux = this->tmux();
  if (tmux.has_session(session_id)) {
    tmux.run({"kill-session", "-t", "=" + tmux_session_name(session_id)});
  }
}

bool PtyRegistry::pty_alive(std::string_view session_id) {
  std::lock_guard lock(mu_);
  return ptys_.contains(session_id);
}

AgentStatus PtyRegistry::agent_status(std::string_view session_id) {
  AgentStatus status;
  status.attached = pty_alive(session_id);
  Tmux tmux = this->tmux();
  status.persisted = tmux.has_session(session_id);
  status.tmux = tmux.found();
  return status;
}

void PtyRegistry::shutdown() {
  std::map<std::string, Pty, std::less<>> open;
  {
    std::lock_guard lock(mu_);
    open.swap(ptys_);
  }
  // All are hung up at once, so that their grace runs together.
  for (auto& [id, pty] : open) pty.child.hang_up();
  for (auto& [id, pty] : open) pty.child.end();
  open.clear();
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(readers_);
    finished_.clear();
  }
  for (auto& [g, t] : threads) t.join();
}

}  // namespace tolva_desktop::pty
