#include "tolva-desktop/src/pty/registry.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/mcp/attach.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-desktop/src/ipc/events.hpp"
#include "tolva-desktop/src/pty/control.hpp"
#include "tolva-desktop/src/pty/take_utf8.hpp"

namespace tolva_desktop::pty {
namespace {

constexpr size_t kReadSize = 8192;
// At most this much output that is already waiting joins one "pty:data".
constexpr size_t kBatchSize = 256 * 1024;
// The page paces a flood: once this much output of a terminal is on its way that the page has not
// taken yet, the reader waits, the terminal's buffer fills and the program writing to it blocks,
// as on any terminal. So the page's queue stays short, a command's answer never waits behind
// megabytes of output, and an interrupt shows soon. A page that never says it took an event
// holds the reader back this long at most.
constexpr uint64_t kOutputInFlight = 1024 * 1024;
constexpr std::chrono::milliseconds kTakenWait{1000};

// Sends output; `taken` gets its size once the page has taken it. False when it could not go.
bool emit_output(ipc::EventSink& events, std::string_view session_id, std::string_view data,
                 const std::shared_ptr<ReaderWakeup>& taken) {
  try {
    events.emit_paced_data(ipc::events::kPtyData.name, output_head(session_id), std::string(data),
                           [taken, size = data.size()] { taken->signal(size); });
    return true;
  } catch (const std::exception&) {
    return false;  // the page may be gone; the terminal goes on
  }
}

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

// A tmux session made for a terminal that then failed to open would be re-attached by the next
// open without its command: it goes with the failure.
void forget_created(const Tmux& tmux, bool created, const std::string& name) {
  if (created) tmux.run({"kill-session", "-t", "=" + name});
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

// The length of the longest start of valid UTF-8 `text` that is at most `most` bytes and ends
// between characters.
size_t utf8_prefix(std::string_view text, size_t most) {
  if (text.size() <= most) return text.size();
  size_t n = most;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n == 0 ? most : n;
}

}  // namespace

std::string output_head(std::string_view session_id) {
  std::string out = "{\"session_id\":";
  base::append_json_string(out, session_id);
  out += '}';
  return out;
}

ReaderWakeup::ReaderWakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) throw base::Error(base::os_error_text(errno));
}

void ReaderWakeup::signal(uint64_t count) {
  ssize_t ignored = ::write(fd_.get(), &count, sizeof count);
  (void)ignored;
}

uint64_t ReaderWakeup::take() {
  uint64_t count = 0;
  return ::read(fd_.get(), &count, sizeof count) == sizeof count ? count : 0;
}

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
  // The id names the tmux session and the cockpit's files of the session.
  if (!tolva_core::session::is_session_id(session_id)) {
    throw base::Error("Session not found: " + session_id);
  }
  // The folder reaches tmux and the system, the command tmux and the shell: cut at a NUL, either
  // would open or run something else than asked.
  base::refuse_nul(cwd, "a terminal folder");
  if (command) base::refuse_nul(*command, "an agent command");
  join_finished_readers();
  pty_close(session_id);
  check_folder(cwd);

  PtyPair pair;
  try {
    pair = open_pty(rows, cols);
  } catch (const base::Error& e) {
    throw failure("could not open a pty: ", e);
  }

  std::optional<std::string> agent_command;
  if (command) {
    std::string trimmed = base::trim(*command);
    // The agent in the pane gets the cockpit's tools for its session.
    if (!trimmed.empty()) {
      agent_command = tolva_core::mcp::attach_cockpit(std::move(trimmed), session_id,
                                                      tolva_core::mcp::running_executable());
    }
  }

  PtyCommand run;
  std::optional<std::pair<std::string, std::string>> first_command;  // tmux name, command
  std::optional<std::string> tmux_name;
  bool created = false;
  Tmux tmux = this->tmux();
  if (!tmux.found()) {
    run.program = login_shell_program();
    // After "--" a command that starts with "-" is still the command, not an option.
    run.args = agent_command ? std::vector<std::string>{"-lc", "--", *agent_command}
                             : std::vector<std::string>{"-l"};
  } else {
    std::string name = tmux_session_name(session_id);
    bool exists = tmux.has_session(session_id);
    // A session whose program ended while no pane showed it is made afresh, as after an end
    // seen in the pane.
    if (exists && tmux.ended_pane(name)) {
      tmux.end_if_dead(name);
      exists = tmux.has_session(session_id);
    }
    if (!exists) {
      if (!tmux.create_session(name, cwd)) throw base::Error("could not create the tmux session");
      created = true;
    }
    tmux.apply_options(name, !created);
    // A command for a tmux session that already runs is not typed: its agent is still there.
    if (agent_command && created) first_command.emplace(name, *agent_command);
    run.program = *tmux.bin();
    run.args = Tmux::attach_args(name);
    // The client speaks tmux's control protocol, which a terminal of ours must not cook.
    try {
      make_raw(pair.secondary.get());
    } catch (const base::Error& e) {
      forget_created(tmux, created, name);
      throw failure("could not open a pty: ", e);
    }
    run.env["TMUX"] = std::nullopt;
    run.env["TMUX_PANE"] = std::nullopt;
    tmux_name = std::move(name);
  }
  run.cwd = cwd;
  run.env["TERM"] = "xterm-256color";
  auto forget_session = [&] {
    if (tmux_name) forget_created(tmux, created, *tmux_name);
  };

  std::optional<PtyChild> child;
  try {
    child.emplace(PtyChild::spawn(run, pair.secondary.get()));
  } catch (const base::Error& e) {
    forget_session();
    throw failure("could not start the terminal: ", e);
  }
  pair.secondary.reset();
  // From here a failure must not leave the child running unseen.
  auto abandon = [&] {
    child->end();
    forget_session();
  };
  base::UniqueFd writer, reader;
  std::shared_ptr<ReaderWakeup> stop, page_took;
  try {
    writer = duplicate_fd(pair.master.get());
  } catch (const base::Error& e) {
    abandon();
    throw failure("could not open the terminal's input: ", e);
  }
  try {
    reader = duplicate_fd(pair.master.get());
    stop = std::make_shared<ReaderWakeup>();
    page_took = std::make_shared<ReaderWakeup>();
  } catch (const base::Error& e) {
    abandon();
    throw failure("could not open the terminal's output: ", e);
  }

  auto size = std::make_shared<std::atomic<uint32_t>>(pack_size(cols, rows));
  uint64_t generation = next_generation_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    Pty pty(std::move(writer), std::move(pair.master), std::move(*child), generation, stop);
    if (tmux_name) pty.control = tmux_pane_target(*tmux_name);
    pty.size = size;
    ptys_.insert_or_assign(session_id, std::move(pty));
  }
  try {
    std::lock_guard lock(threads_mu_);
    readers_.emplace(generation,
                     std::thread(&PtyRegistry::read_terminal, this, std::ref(events), session_id,
                                 tmux_name, std::move(reader), stop, page_took, size, generation));
  } catch (const std::system_error& e) {
    std::optional<Pty> taken;
    {
      std::lock_guard lock(mu_);
      auto it = ptys_.find(session_id);
      if (it != ptys_.end() && it->second.generation == generation) {
        taken.emplace(std::move(it->second));
        ptys_.erase(it);
      }
    }
    if (taken) taken->child.end();
    forget_session();
    throw base::Error(std::string("could not start the terminal's reader: ") + e.what());
  }

  if (first_command) tmux.start_first_command(first_command->first, first_command->second);
}

void PtyRegistry::read_terminal(ipc::EventSink& events, std::string session_id,
                                std::optional<std::string> tmux_name, base::UniqueFd reader,
                                std::shared_ptr<ReaderWakeup> stop,
                                std::shared_ptr<ReaderWakeup> page_took,
                                std::shared_ptr<std::atomic<uint32_t>> size, uint64_t generation) {
  std::string pending;
  char buf[kReadSize];
  bool pane_ended = false;  // the client said the pane ended, and may still be there
  uint64_t in_flight = 0;
  // A tmux pane's client tells its output, and its end, in notifications.
  std::optional<ControlStream> control;
  if (tmux_name) control.emplace();
  const std::string shell_watch = tmux_name ? shell_watch_format() : std::string();
  auto take = [&](const char* bytes, size_t n) {
    if (control) {
      pending += control->feed(std::string_view(bytes, n));
      // The page may be gone; the terminal goes on.
      if (auto shell = control->take_shell()) {
        events.try_send(ipc::events::kPtyProgram, {session_id, *shell});
      }
      // Once attached, the client sizes the pane, watches its end and asks for what it shows;
      // once the pane ended, for what it showed last.
      if (control->take_request()) {
        const uint32_t now = size->load();
        try {
          write_all(reader.get(),
                    control_attach_commands(tmux_pane_target(*tmux_name),
                                            static_cast<uint16_t>(now >> 16),
                                            static_cast<uint16_t>(now & 0xFFFF), shell_watch));
        } catch (const base::Error&) {
          // The client is going: its end follows.
        }
      }
    } else {
      pending.append(bytes, n);
    }
  };
  const int taken_wait_ms = taken_wait_ms_.load();
  // Decoded output not sent yet. It and `pending` keep their room from event to event: memory
  // given back and taken again for each event costs more than the copies.
  std::string ready;
  // A pane's history comes whole at attach: it goes in events of the usual size too.
  auto send_ready = [&] {
    for (std::string_view rest(ready); !rest.empty();) {
      std::string_view part = rest.substr(0, utf8_prefix(rest, kBatchSize));
      rest.remove_prefix(part.size());
      if (emit_output(events, session_id, part, page_took)) in_flight += part.size();
    }
    ready.clear();
  };
  while (true) {
    // Output goes at once while the page has taken all before it; while it has not, what comes
    // meanwhile joins the next event. So an echo still goes at once, and a flood reaches the page
    // in a few large events however small the pieces its writer sends (tmux's are small): each
    // event costs a call of its own on its way and in the page.
    if (!ready.empty() && (in_flight == 0 || ready.size() >= kBatchSize) &&
        in_flight < kOutputInFlight) {
      send_ready();
    }
    // A full event waiting is read no further: the terminal's buffer fills and its writer waits.
    const bool room = ready.size() < kBatchSize;
    pollfd fds[3] = {{stop->fd(), POLLIN, 0},
                     {page_took->fd(), POLLIN, 0},
                     {room ? reader.get() : -1, POLLIN, 0}};
    int polled = ::poll(fds, 3, in_flight > 0 ? taken_wait_ms : -1);
    if (polled < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    // After the wait runs out the count starts again from none; an answer that comes later only
    // lets the next event go a little sooner.
    if (polled == 0) in_flight = 0;
    if (fds[1].revents != 0) in_flight -= std::min(in_flight, page_took->take());
    if (fds[2].revents == 0) continue;
    ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of output, or EIO once no process holds the terminal.
    bool ended = n <= 0;
    if (!ended) take(buf, static_cast<size_t>(n));
    // Output that is already waiting goes in the same event.
    while (!ended && ready.size() + pending.size() < kBatchSize) {
      pollfd more = {reader.get(), POLLIN, 0};
      if (::poll(&more, 1, 0) <= 0 || (more.revents & POLLIN) == 0) break;
      ssize_t m = ::read(reader.get(), buf, sizeof buf);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) break;
      if (m <= 0) {
        ended = true;
        break;
      }
      take(buf, static_cast<size_t>(m));
    }
    take_utf8(pending, ready);
    if (ended || (control && control->ended())) {
      pane_ended = control && control->ended();
      send_ready();
      break;
    }
  }
  // An incomplete character left at the end is dropped.
  reader.reset();

  std::optional<Pty> taken;
  {
    std::lock_guard lock(mu_);
    auto it = ptys_.find(session_id);
    if (it != ptys_.end() && it->second.generation == generation) {
      taken.emplace(std::move(it->second));
      ptys_.erase(it);
    }
  }
  if (taken) {
    std::optional<uint32_t> code = pane_ended ? taken->child.end() : taken->child.wait();
    taken.reset();
    // The client of a dead pane was let go: the end to report is that of the pane's program,
    // and its session goes, so that the next open starts the session's command afresh.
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
  reader_finished(generation);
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
