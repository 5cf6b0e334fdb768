#pragma once
// Pseudo-terminals and the child started on one: open_pty, PtyCommand, PtyChild.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/src/fd.hpp"

namespace tolva_desktop::pty {

// Both sides of a new pseudo-terminal, close-on-exec on our side.
struct PtyPair {
  base::UniqueFd master;
  base::UniqueFd secondary;
};

// A pseudo-terminal of `rows` x `cols` (pixel sizes 0). Throws base::Error with the system's
// message.
PtyPair open_pty(uint16_t rows, uint16_t cols);

// Sets the terminal size seen by the child. Throws base::Error with the system's message.
void resize_pty(int master, uint16_t rows, uint16_t cols);

// Turns off every input and output processing of the terminal (no echo, no line editing, no
// newline translation). Throws base::Error with the system's message.
void make_raw(int fd);

// A close-on-exec duplicate of `fd`. Throws base::Error with the system's message.
base::UniqueFd duplicate_fd(int fd);

// What runs on the terminal. The environment starts from the process's own; a value in `env`
// sets a variable, none removes it.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::map<std::string, std::optional<std::string>> env;
};

// The child running on a terminal: the leader of a new session whose controlling terminal is
// the pseudo-terminal. Destroying the handle neither kills nor reaps the child; kill() and
// wait() do.
class PtyChild {
 public:
  // Starts `command` on the secondary side. Throws base::Error with the system's message when
  // the program cannot be started or the working folder cannot be entered; nothing keeps
  // running then.
  static PtyChild spawn(const PtyCommand& command, int secondary);

  PtyChild(PtyChild&& other) noexcept;
  PtyChild& operator=(PtyChild&& other) noexcept;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL, unless already reaped.
  void kill();
  // SIGHUP to the child's whole process group, unless already reaped.
  void hang_up();
  // Ends the child's whole process group, so that nothing it started lives on unseen: a hang-up
  // first (a shell passes it on to the jobs it put in groups of their own), then, once the child
  // has gone or at most half a second later, SIGKILL to what is left of the group. A child still
  // there then has its jobs hung up before it is killed. Reaps the child; its code as wait()
  // gives it.
  std::optional<uint32_t> end();
  // Reaps the child: its exit code, 128 plus the signal number when a signal ended it, none
  // when the status cannot be had.
  std::optional<uint32_t> wait();

 private:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  // SIGHUP and SIGCONT to every other process group of the child's session: its shell's jobs.
  void hang_up_jobs();
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tolva_desktop::pty
