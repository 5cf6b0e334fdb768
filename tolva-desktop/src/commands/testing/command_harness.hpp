#pragma once
// Test helpers for command bodies: the real command table behind a dispatcher with no window, and
// a forked child for cases that need the process-wide project root still unset.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/tasks.hpp"
#include "tolva-desktop/src/ipc/dispatch.hpp"

namespace tolva_desktop::commands::testing {

struct Answer {
  bool ok = false;
  std::string text;  // the result as compact JSON, or the error text
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "ok " : "error ") << a.text;
}

inline Answer ok(std::string text) { return {true, std::move(text)}; }
inline Answer error(std::string text) { return {false, std::move(text)}; }

// One application's shared state and a dispatcher over the registered commands. call() waits for
// asynchronous commands too, so tests read the same way for both kinds.
class CommandHarness {
 public:
  struct NoEvents final : ipc::EventSink {
    void emit(std::string_view, std::string) override {}
  };

  Answer call(std::string_view name, std::string_view args = "{}") {
    std::promise<Answer> answer;
    std::future<Answer> result = answer.get_future();
    bool handled = dispatcher_.dispatch(name, args, [&answer](bool ok, std::string text) {
      answer.set_value(Answer{ok, std::move(text)});
    });
    if (!handled) return error("not handled: " + std::string(name));
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return error("no answer from " + std::string(name));
    }
    return result.get();
  }

  shell::AppState state;

 private:
  shell::InitParams init_{};
  NoEvents events_;
  base::ThreadPool pool_{2};
  ipc::Dispatcher dispatcher_{ipc::CommandTable::global(), ipc::Context{state, init_, events_},
                              pool_, [](std::function<void()> fn) { fn(); }};
};

// Runs `body` in a forked child, which starts with the parent's process-wide state but changes
// none of it. `body` appends what went wrong to its argument; the result is that text, or why the
// child did not finish. Build any thread pool inside `body`: a child has only the forking thread.
inline std::string in_child(const std::function<void(std::string& failures)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string failures;
    try {
      body(failures);
    } catch (const std::exception& e) {
      failures += std::string("exception: ") + e.what() + "\n";
    }
    size_t done = 0;
    while (done < failures.size()) {
      ssize_t n = ::write(fds[1], failures.data() + done, failures.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child did not exit cleanly\n";
  return out;
}

}  // namespace tolva_desktop::commands::testing
