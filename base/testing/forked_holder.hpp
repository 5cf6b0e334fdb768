#pragma once
// base::testing::ForkedHolder: a forked child that takes something (a lock) and holds it, as
// another process would, until it is killed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace base::testing {

// Forks a child that calls `take` and then waits to be killed; `take` keeps what it took alive
// (the child never returns) and answers whether it got it. taken() is false when it did not,
// or when the child could not be made. The destructor kills the child (SIGKILL) and reaps it.
class ForkedHolder {
 public:
  explicit ForkedHolder(const std::function<bool()>& take) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
      char held = take() ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    taken_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~ForkedHolder() { kill(); }
  ForkedHolder(const ForkedHolder&) = delete;
  ForkedHolder& operator=(const ForkedHolder&) = delete;

  bool taken() const { return taken_; }
  // Kills the child with SIGKILL and reaps it; what it held is let go.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool taken_ = false;
};

}  // namespace base::testing
