/*
 * Runs a session over two layers: a transport that handles the CLI process and a query that speaks
 * the control protocol on top of it. connect() builds both, and the handshake stores the query in
 * the client only after its reply has come, so a failure midway leaves the client unconnected.
 * Prompts are then written straight to the transport, while streams share the query and read its
 * channel. disconnect() gives up the client's share first and then winds the process down.
 */
#include "tembrik/src/client/client.hpp"

#include <cmath>
#include <cstdio>

#include "base/src/json_writer.hpp"
#include "tembrik/src/types/efficiency.hpp"

namespace tembrik {

using nlohmann::json;

// An error item does not end the stream; only an empty receive does, or the not-connected error,
// which is given once. After that each call returns none without touching the channel.
std::optional<MessageItem> MessageStream::next() {
  if (ended_) return std::nullopt;
  if (!query_) {
    ended_ = true;
    return std::unexpected(
        ClaudeError::invalid_config("Client not connected. Call connect() first."));
  }
  auto item = internal::recv_soon(*query_->messages());
  if (!item) ended_ = true;
  return item;
}

ClaudeClient::ClaudeClient(types::config::ClaudeAgentOptions options)
    : options_(std::move(options)) {}

// The exchange leaves the source marked as not connected, so its destructor prints no warning.
ClaudeClient::ClaudeClient(ClaudeClient&& other) noexcept
    : options_(std::move(other.options_)),
      reader_done_(std::move(other.reader_done_)),
      query_(std::move(other.query_)),
      connected_(std::exchange(other.connected_, false)) {}

ClaudeClient& ClaudeClient::operator=(ClaudeClient&& other) noexcept {
  if (this != &other) {
    options_ = std::move(other.options_);
    reader_done_ = std::move(other.reader_done_);
    query_ = std::move(other.query_);
    connected_ = std::exchange(other.connected_, false);
  }
  return *this;
}

ClaudeClient::~ClaudeClient() {
  if (connected_) {
    std::fputs(
        "Warning: ClaudeClient dropped without calling disconnect(). Resources may not be cleaned "
        "up properly.\n",
        stderr);
  }
}

void ClaudeClient::connect() {
  if (connected_) return;
  auto transport =
      std::make_shared<internal::SubprocessTransport>(internal::StreamingPrompt{}, options_);
  transport->connect();
  auto query = std::make_shared<internal::QueryFull>(transport);
  setup_query(query);
}

void ClaudeClient::setup_query(const std::shared_ptr<internal::QueryFull>& query) {
  query->set_sdk_mcp_servers(extract_sdk_mcp_servers(options_));
  auto hooks = build_hooks_config(options_);
  auto done = query->start();
  json hooks_config = nullptr;
  if (hooks && !hooks->empty()) {
    hooks_config = json::object();
    for (const auto& [event, matchers] : *hooks) {
      json list = json::array();
      for (const auto& m : matchers) {
        json ids = json::array();
        // Ids are given out per registration, before the request that names them is sent. Matchers
        // with one and then two callbacks get hook_0, then hook_1 and hook_2, even when a callback
        // repeats.
        for (const auto& callback : m.hooks) ids.push_back(query->register_hook_callback(callback));
        json entry = {{"hookCallbackIds", std::move(ids)},
                      {"matcher", m.matcher ? json(*m.matcher) : json(nullptr)}};
        // JSON has no infinity or NaN, so such a timeout is sent as null; an unset one leaves the
        // key out.
        if (m.timeout) entry["timeout"] = std::isfinite(*m.timeout) ? json(*m.timeout) : json();
        list.push_back(std::move(entry));
      }
      hooks_config[event] = std::move(list);
    }
  }
  auto reply =
      query->send_control_request({{"hooks", std::move(hooks_config)}, {"subtype", "initialize"}});
  query->set_init_result(std::move(reply));
  query_ = query;
  reader_done_ = std::move(done);
  connected_ = true;
}

void ClaudeClient::query_with_session(std::string_view prompt, std::string_view session_id) {
  if (!query_) throw ClaudeError::invalid_config("Client not connected. Call connect() first.");
  json line = {{"message", {{"content", prompt}, {"role", "user"}}},
               {"session_id", session_id},
               {"type", "user"}};
  query_->transport()->write(base::to_compact_json(line));
}

MessageStream ClaudeClient::receive_messages() const { return MessageStream(query_); }

void ClaudeClient::disconnect() {
  if (!connected_) return;
  // Cleared first, so a failure while closing brings neither a second attempt nor the destructor's
  // warning.
  connected_ = false;
  auto query = std::move(query_);
  if (!query) return;
  const auto& transport = query->transport();
  try {
    transport->end_input();
  } catch (const ClaudeError&) {
  }
  // Output finished after 100 ms gives the process 5 s from then to exit; output still open at 500
  // ms means the deadline has passed already and closing gets no more time.
  auto deadline = std::chrono::steady_clock::now() + DISCONNECT_TIMEOUT;
  bool output_finished = false;
  if (auto done = std::move(reader_done_)) output_finished = done->wait_until(deadline).has_value();
  // A CLI that has finished its output is on its way out; one that still writes, or ignores the
  // end of its input, is ended at the bound.
  transport->close_until(output_finished ? std::chrono::steady_clock::now() + EXIT_GRACE
                                         : deadline);
}

std::optional<json> ClaudeClient::init_result() const {
  if (!query_) return std::nullopt;
  return query_->init_result();
}

// The weak pointer keeps the callable from prolonging the channel's life. It is tied to the
// channel of this connection, so a later connect() needs a new one.
std::function<void()> ClaudeClient::message_closer() const {
  if (!query_) return [] {};
  std::weak_ptr<internal::MessageChannel> channel = query_->messages();
  return [channel] {
    if (auto c = channel.lock()) c->close();
  };
}

std::optional<std::map<std::string, std::vector<types::hooks::HookMatcher>>>
ClaudeClient::build_hooks_config(const types::config::ClaudeAgentOptions& options) {
  types::hooks::HookTable efficiency;
  if (options.efficiency)
    efficiency = types::efficiency::build_efficiency_hooks(*options.efficiency);
  auto merged = types::efficiency::merge_hooks(options.hooks, std::move(efficiency));
  if (!merged) return std::nullopt;
  std::map<std::string, std::vector<types::hooks::HookMatcher>> out;
  for (auto& [event, matchers] : *merged) {
    out[std::string(types::hooks::hook_event_name(event))] = std::move(matchers);
  }
  return out;
}

std::map<std::string, types::mcp::McpSdkServerConfig> ClaudeClient::extract_sdk_mcp_servers(
    const types::config::ClaudeAgentOptions& options) {
  std::map<std::string, types::mcp::McpSdkServerConfig> out;
  // Options that hold anything but a map give an empty result.
  if (const auto* map = std::get_if<types::mcp::McpServerMap>(&options.mcp_servers)) {
    for (const auto& [name, config] : *map) {
      if (const auto* sdk = std::get_if<types::mcp::McpSdkServerConfig>(&config)) out[name] = *sdk;
    }
  }
  return out;
}

}  // namespace tembrik
