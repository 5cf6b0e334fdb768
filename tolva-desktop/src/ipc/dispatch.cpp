/*
 * Finds the command for an invocation, parses its arguments and turns the body's outcome into an
 * ok flag and a text. Synchronous and asynchronous calls share run() and differ in the thread it
 * runs on and the way the reply travels. The destructor and wait_idle() both wait on a count of
 * running tasks guarded by the mutex.
 */
#include "tolva-desktop/src/ipc/dispatch.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/src/json_reader.hpp"

namespace tolva_desktop::ipc {

Dispatcher::Dispatcher(const CommandTable& table, Context context, base::ThreadPool& pool,
                       ToMain to_main)
    : table_(table), context_(context), pool_(pool), to_main_(std::move(to_main)) {}

Dispatcher::~Dispatcher() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void Dispatcher::run(const Command& command, Context& context, std::string_view args_json, bool& ok,
                     std::string& text) {
  ok = false;
  nlohmann::json args;
  // No command takes arguments nested this deep, and a tree that deep costs more stack to copy,
  // write or free than a thread of ours has.
  if (base::nests_deeper_than(args_json)) {
    text = fmt::format("invalid arguments of command `{}`: nested more than {} levels deep",
                       command.name, base::kMaxJsonDepth);
    return;
  }
  // Empty text leaves args null, which passes the object check below, so a command without
  // required arguments can be called with no text.
  if (!args_json.empty()) {
    args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
      text = fmt::format("invalid arguments of command `{}`: not JSON", command.name);
      return;
    }
  }
  if (!args.is_null() && !args.is_object()) {
    text = fmt::format("invalid arguments of command `{}`: expected a JSON object", command.name);
    return;
  }
  try {
    text = command.run(context, args);
    ok = true;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
}

bool Dispatcher::dispatch(std::string_view name, std::string_view args_json, Reply reply) {
  const Command* command = table_.find(name);
  if (!command) return false;
  if (command->mode == Mode::Sync) {
    bool ok;
    std::string text;
    run(*command, context_, args_json, ok, text);
    reply(ok, std::move(text));
    return true;
  }
  {
    // Counted before posting, so a wait_idle() right after dispatch() cannot miss the task.
    std::lock_guard lock(mu_);
    ++running_;
  }
  // The argument text is copied because the caller's view may be gone when a worker reads it.
  pool_.post([this, command, args = std::string(args_json), reply = std::move(reply)]() mutable {
    bool ok;
    std::string text;
    run(*command, context_, args, ok, text);
    to_main_([reply = std::move(reply), ok, text = std::move(text)]() mutable {
      reply(ok, std::move(text));
    });
    // Lowered after the hand-over, so once idle the replies are already with to_main_. Notifying
    // under the lock keeps the destructor from finishing while this worker still uses idle_.
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  });
  return true;
}

bool Dispatcher::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("unknown command `{}`", name);
}

}  // namespace tolva_desktop::ipc
