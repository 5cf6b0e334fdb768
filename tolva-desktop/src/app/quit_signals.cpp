/*
 * Turns the first quit signal into one ordinary call on a normal thread. The handler only writes
 * the signal number to a pipe; a detached thread blocked on the other end reads that single byte,
 * prints the signal's name and runs the callback, which may then take locks and allocate.
 */
#include "tolva-desktop/src/app/quit_signals.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/src/fd.hpp"

namespace tolva_desktop::app {

namespace {

int g_wake = -1;

// Only a write: all the handler may safely do.
void handle(int sig) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (g_wake >= 0) (void)::write(g_wake, &byte, 1);
  errno = saved;
}

}  // namespace

void on_quit_signals(std::function<void()> quit) {
  base::Pipe pipe;
  if (!base::make_pipe(pipe)) {
    fmt::print(stderr, "tolva: cannot watch for quit signals: {}\n", std::strerror(errno));
    return;
  }
  // Set before the first handler is installed, so a signal arriving during the loop already has a
  // pipe.
  g_wake = pipe.write.release();
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
  int read_end = pipe.read.release();
  std::thread([read_end, quit = std::move(quit)] {
    unsigned char sig = 0;
    ssize_t n;
    do {
      n = ::read(read_end, &sig, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return;
    const char* name = sigabbrev_np(sig);
    fmt::print(stderr, "tolva: SIG{} received, quitting\n", name ? name : "?");
    quit();
  }).detach();
}

}  // namespace tolva_desktop::app
