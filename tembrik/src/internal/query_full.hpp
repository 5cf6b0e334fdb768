#pragma once
// QueryFull: the control protocol of one connection, routing every line the CLI writes.

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/src/channel.hpp"
#include "base/src/tasks.hpp"
#include "tembrik/src/errors.hpp"
#include "tembrik/src/internal/transport.hpp"
#include "tembrik/src/types/hooks.hpp"
#include "tembrik/src/types/mcp.hpp"
#include "tembrik/src/types/messages.hpp"

namespace tembrik::internal {

// One item of the message channel: a value the CLI wrote that is no control traffic, already read
// as a Message (or the MessageParse error "Failed to parse message: ..." when it is none), or an
// error of the transport's stream (a line that is not JSON, which the reader reports and skips,
// or the error that ended the reader, which comes last). Reading on the reader thread keeps each
// parsed value on the thread that allocated it.
using ChannelItem = std::expected<types::messages::Message, ClaudeError>;
using MessageChannel = base::Channel<ChannelItem>;

// Receives like Channel::recv, but first keeps looking for a moment (yielding in between):
// while the CLI streams, the next value is usually microseconds away, and taking it without
// going to sleep saves a wake-up of this thread per message.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

template <class T>
std::optional<T> recv_soon(base::Channel<T>& channel) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  do {
    if (auto v = channel.try_recv()) return v;
    for (int i = 0; i < 200; ++i) cpu_relax();
  } while (std::chrono::steady_clock::now() < until);
  return channel.recv();
}

// Runs the control protocol over a connected transport. start() launches the reader thread: the
// CLI's control requests (hook callbacks, in-process MCP messages) each get a handler thread and
// one reply line; replies to our own control requests go to the request waiting for them;
// everything else goes into the unbounded message channel. A request the client cannot serve is
// answered with an error control response. When the reader stops, every pending request fails
// and the channel closes; so does every pending request once the CLI has exited, even while
// something else still holds its output open. A request that fails so says why when the CLI's
// end tells: "Control request response channel closed: the CLI exited with exit status: 2; the
// last lines of its standard error:" and those lines. The destructor shuts the transport down
// and joins every thread.
class QueryFull {
 public:
  explicit QueryFull(std::shared_ptr<Transport> transport);
  ~QueryFull();
  QueryFull(const QueryFull&) = delete;
  QueryFull& operator=(const QueryFull&) = delete;

  // Replaces the in-process servers; call before start().
  void set_sdk_mcp_servers(std::map<std::string, types::mcp::McpSdkServerConfig> servers);
  // Registers a callback under a fresh id ("hook_0", "hook_1", ...) and returns the id.
  std::string register_hook_callback(types::hooks::HookCallback callback);

  // Starts the reader; the one-shot fires when it has stopped. Throws ClaudeError.
  std::shared_ptr<base::OneShot<bool>> start();
  // Sends a control request and waits for its reply payload. Throws ClaudeError.
  nlohmann::json send_control_request(nlohmann::json request);

  const std::shared_ptr<Transport>& transport() const;
  const std::shared_ptr<MessageChannel>& messages() const;
  void set_init_result(nlohmann::json result);
  std::optional<nlohmann::json> init_result() const;

  struct State;

 private:
  // The CLI's exit report when it comes within a moment; none otherwise.
  std::optional<CliExit> wait_cli_exit() const;

  std::shared_ptr<State> state_;
  std::atomic<uint64_t> callback_counter_{0};
  std::atomic<uint64_t> request_counter_{0};
  base::TaskGroup tasks_;
};

}  // namespace tembrik::internal
