#pragma once
// Test helpers for command bodies: the real command table behind a dispatcher with no window, and
// a forked child for cases that set the process-wide project root.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/tasks.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/app/init_params.hpp"
#include "tolva-desktop/src/commands/table.hpp"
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

  // call() for a benchmark, which has no test to fail: the answer's text, or a base::Error naming
  // the command and carrying its error.
  std::string result(std::string_view name, std::string_view args = "{}") {
    Answer answer = call(name, args);
    if (!answer.ok) throw base::Error(std::string(name) + ": " + answer.text);
    return answer.text;
  }

  app::AppState state;

 private:
  app::InitParams init_{};
  NoEvents events_;
  base::ThreadPool pool_{2};
  ipc::Dispatcher dispatcher_{commands::command_table(), ipc::Context{state, init_, events_}, pool_,
                              [](std::function<void()> fn) { fn(); }};
};

// Runs `body` in a forked child and fails the test when the child's part failed. The project root
// of a process can be set but never unset again, so cases that set it run here, and the test
// process itself keeps none. The child's failures are printed as they happen, like any others.
// Build a CommandHarness inside `body`: a child has only the forking thread, not a pool's.
inline void in_child(const std::function<void()>& body) {
#if defined(__SANITIZE_THREAD__)
  // The child starts the harness's threads, which ThreadSanitizer cannot do after a fork from a
  // process with threads; the plain build runs these cases.
  GTEST_SKIP() << "runs a forked child that starts threads, which ThreadSanitizer cannot run";
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part run in a child failed (its failures are above)";
}

}  // namespace tolva_desktop::commands::testing
