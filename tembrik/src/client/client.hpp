#pragma once
// ClaudeClient: one session with the agent CLI, from connect to disconnect.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/channel.hpp"
#include "tembrik/src/errors.hpp"
#include "tembrik/src/internal/query_full.hpp"
#include "tembrik/src/types/config.hpp"
#include "tembrik/src/types/messages.hpp"

namespace tembrik {

using MessageItem = internal::ChannelItem;  // a Message or a ClaudeError

// The messages of a session as the CLI writes them, read into records. Holds its own share of the
// query, so it stays usable after the client is moved or disconnected; values it has not taken
// stay in the channel for the next stream. A value that is no message yields a MessageParse error
// and the stream goes on; errors of the CLI's output pass through as they are.
class MessageStream {
 public:
  explicit MessageStream(std::shared_ptr<internal::QueryFull> query) : query_(std::move(query)) {}
  // None at the end: the reader stopped and every value was taken.
  std::optional<MessageItem> next();

 private:
  std::shared_ptr<internal::QueryFull> query_;  // null: not connected
  bool ended_ = false;
};

// One client session: connect() starts the CLI and initializes it, query_with_session() sends a
// prompt, receive_messages() streams what the CLI writes, disconnect() closes the CLI's input,
// gives it 500 ms to finish its output and then closes the transport, ending a CLI that has not
// finished by then. Used by one thread at a time; failures throw ClaudeError.
class ClaudeClient {
 public:
  explicit ClaudeClient(types::config::ClaudeAgentOptions options);
  ClaudeClient(ClaudeClient&& other) noexcept;
  ClaudeClient& operator=(ClaudeClient&& other) noexcept;
  ClaudeClient(const ClaudeClient&) = delete;
  ClaudeClient& operator=(const ClaudeClient&) = delete;
  // Warns on standard error when still connected; the CLI is then ended with the query.
  ~ClaudeClient();

  void connect();
  void query_with_session(std::string_view prompt, std::string_view session_id);
  MessageStream receive_messages() const;
  void disconnect();

  bool is_connected() const { return connected_; }
  const types::config::ClaudeAgentOptions& options() const { return options_; }
  // The payload of the initialize reply; none before connect.
  std::optional<nlohmann::json> init_result() const;
  // A callable, safe from any thread, that ends every message stream of the current connection
  // after what is buffered; a no-op when not connected.
  std::function<void()> message_closer() const;

  static std::optional<std::map<std::string, std::vector<types::hooks::HookMatcher>>>
  build_hooks_config(const types::config::ClaudeAgentOptions& options);
  static std::map<std::string, types::mcp::McpSdkServerConfig> extract_sdk_mcp_servers(
      const types::config::ClaudeAgentOptions& options);

 private:
  void setup_query(const std::shared_ptr<internal::QueryFull>& query);

  types::config::ClaudeAgentOptions options_;
  std::shared_ptr<base::OneShot<bool>> reader_done_;
  std::shared_ptr<internal::QueryFull> query_;
  bool connected_ = false;
};

// How long disconnect waits for the CLI to finish its output after its input was closed.
inline constexpr std::chrono::milliseconds DISCONNECT_TIMEOUT{500};
// How long a CLI that has finished its output then gets to exit before it is ended.
inline constexpr std::chrono::milliseconds EXIT_GRACE{5000};

}  // namespace tembrik
