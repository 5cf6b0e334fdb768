#pragma once
// Dispatch of one IPC invocation from the page to its command.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/src/tasks.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::ipc {

// The answer to the page: the result as compact JSON when ok, else the error text.
using Reply = std::function<void(bool ok, std::string text)>;

// Runs invocations against a command table. Called on the main thread. A synchronous command
// answers before dispatch() returns; an asynchronous one is handed to the pool and its answer is
// passed back through `to_main`, so replies always reach the page from the main thread.
class Dispatcher {
 public:
  using ToMain = std::function<void(std::function<void()>)>;
  Dispatcher(const CommandTable& table, Context context, base::ThreadPool& pool, ToMain to_main);
  // Waits for the asynchronous commands still running: a worker touches the dispatcher after
  // handing off its reply, and that reply may be what lets the owner destroy it.
  ~Dispatcher();

  // False (and `reply` untouched) when no command has that exact name; the desktop host then
  // answers that the command is unknown.
  bool dispatch(std::string_view name, std::string_view args_json, Reply reply);

  // Waits until no asynchronous command is running, at most `timeout`; true when none is.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  static void run(const Command& command, Context& context, std::string_view args_json, bool& ok,
                  std::string& text);

  const CommandTable& table_;
  Context context_;
  base::ThreadPool& pool_;
  ToMain to_main_;
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// The text the desktop host answers for a name that is no command.
std::string unknown_command_text(std::string_view name);

}  // namespace tolva_desktop::ipc
