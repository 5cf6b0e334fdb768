/*
 * Multiplexes one CLI connection: a reader task pulls parsed values from the transport and route()
 * hands each to a waiting request, to a new handler task or to the message channel.
 * send_control_request() runs on the caller's thread, files a one-shot under a fresh id, writes
 * the request and blocks until the reader fills or closes that one-shot. All of them meet in
 * State, where pending_mu decides whether a new request may still be filed once the output or the
 * CLI has ended. Hooks and servers should be registered before start(), and start() must run
 * before a request can be answered.
 */
#include "tembrik/src/internal/query_full.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"

namespace tembrik::internal {
namespace {

using nlohmann::json;

std::string compact(const json& value) { return base::to_compact_json(value); }

// The result points into obj, so it is valid only while obj lives unchanged. A non-object and a
// missing key both give null, which lets callers probe unchecked input without a throw.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another type counts as missing: for {"request_id": 7} the result is null, the same as
// for {}.
const std::string* string_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// "Control request response channel closed", and why when the CLI's end tells: its exit status
// when it failed and the last lines of its standard error. A CLI that ended cleanly without a
// word adds nothing.
bool tells_why(const CliExit& exit) { return !exit.status.success() || !exit.stderr_tail.empty(); }

// Without a report, or after a clean and silent exit, the text stays bare. A clean exit that left
// standard error lines still names its status, because those lines may hold the reason.
std::string channel_closed(const std::optional<CliExit>& exit) {
  std::string text = "Control request response channel closed";
  if (!exit || !tells_why(*exit)) return text;
  text += fmt::format(": the CLI exited with {}", exit->status.describe());
  if (!exit->stderr_tail.empty()) {
    text += "; the last lines of its standard error:";
    for (const auto& line : exit->stderr_tail) text += "\n" + line;
  }
  return text;
}

// How long a request that lost its channel waits for the CLI's exit report: the output may end
// a moment before the exit is seen.
constexpr auto kExitReportWait = std::chrono::seconds(2);

}  // namespace

struct QueryFull::State {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<MessageChannel> messages = std::make_shared<MessageChannel>();

  mutable std::shared_mutex maps_mu;  // both maps: filled before use, then only read
  std::map<std::string, types::hooks::HookCallback> hook_callbacks;
  std::map<std::string, types::mcp::McpSdkServerConfig> sdk_servers;

  // Guards pending_replies, reader_stopped and cli_exit together. Whoever sets one of the two end
  // marks also closes and clears the map under the same lock, so no request can be filed after the
  // last sweep and wait forever.
  std::mutex pending_mu;
  std::map<std::string, std::shared_ptr<base::OneShot<json>>> pending_replies;
  bool reader_stopped = false;
  // Set once the CLI has exited: no reply can come any more, even while something else still
  // holds its output open.
  std::optional<CliExit> cli_exit;

  // Separate from the other locks, since the init result has no tie to the maps or the pending
  // requests.
  mutable std::mutex init_mu;
  std::optional<json> init_result;

  base::TaskGroup* tasks = nullptr;  // the query's; outlives the reader and every handler

  void run_reader(std::shared_ptr<base::OneShot<bool>> ready,
                  std::shared_ptr<base::OneShot<bool>> done);
  void fail_pending_on_exit(std::shared_ptr<base::OneShot<CliExit>> report);
  void route(json value);
  void handle_control_request(const std::string& request_id, const json& request);
  json handle_sdk_mcp_request(const json& request);
  json handle_hook_callback(const json& request);
};

// Body of the reader task. ready fires once the stream is open, which is what start() waits for;
// done fires when reading has ended, before the pending requests are failed and the channel is
// closed.
void QueryFull::State::run_reader(std::shared_ptr<base::OneShot<bool>> ready,
                                  std::shared_ptr<base::OneShot<bool>> done) {
  {
    auto stream = transport->read_messages();
    ready->set(true);
    while (auto item = stream->next()) {
      if (item->has_value()) {
        route(std::move(**item));
        continue;
      }
      // A line that is not JSON costs that line only; any other error ends the output.
      bool last = item->error().kind() != ClaudeError::Kind::JsonDecode;
      // Errors travel through the same channel as messages, so the receiver sees them in stream
      // order. The kind is read into last beforehand because the error is moved away here.
      messages->send(std::unexpected(std::move(item->error())));
      if (last) break;
    }
  }
  done->set(true);
  {
    // Mark and sweep share one lock: a request filed earlier is closed here, a later one sees
    // reader_stopped and is refused. Closing a one-shot wakes its waiter with no value.
    std::lock_guard lock(pending_mu);
    reader_stopped = true;
    for (auto& [_, reply] : pending_replies) reply->close();
    pending_replies.clear();
  }
  messages->close();
}

// Runs as its own task because it blocks until the exit report arrives. A report closed without a
// value ends it with nothing changed, leaving the pending requests to the reader.
void QueryFull::State::fail_pending_on_exit(std::shared_ptr<base::OneShot<CliExit>> report) {
  auto exit = report->wait();
  if (!exit) return;
  std::lock_guard lock(pending_mu);
  cli_exit = std::move(*exit);
  for (auto& [_, reply] : pending_replies) reply->close();
  pending_replies.clear();
}

// Runs on the reader task, so it must not block on a handler: control requests are spawned off.
// Otherwise a hook that itself sends a control request would wait for a reply that nobody reads.
void QueryFull::State::route(json value) {
  const std::string* type = string_member(value, "type");
  if (type && *type == "control_request") {
    const std::string* id = string_member(value, "request_id");
    const json* request = member(value, "request");
    if (!id || !request) return;  // not a readable envelope: dropped
    // Copied, since both pointers reach into value, which is gone when this call returns while the
    // handler may still be running.
    auto self_request_id = *id;
    auto request_value = *request;
    // Handlers hold the state, never the query, so the query's destructor can join them.
    tasks->spawn([this, self_request_id, request_value] {
      handle_control_request(self_request_id, request_value);
    });
    return;
  }
  if (type && *type == "control_response") {
    const json* response = member(value, "response");
    if (!response || !response->is_object()) return;
    const std::string* subtype = string_member(*response, "subtype");
    const std::string* id = string_member(*response, "request_id");
    if (!subtype || !id) return;
    std::shared_ptr<base::OneShot<json>> reply;
    {
      // The entry leaves the map under the lock, so just one party completes a request: a second
      // response with the same id, or one that comes after the sweep, finds nothing and is
      // dropped.
      std::lock_guard lock(pending_mu);
      auto it = pending_replies.find(*id);
      if (it == pending_replies.end()) return;
      reply = std::move(it->second);
      pending_replies.erase(it);
    }
    // The waiter gets the envelope without its routing fields: {"subtype": "success",
    // "request_id": "r", "response": {}} becomes {"response": {}}.
    json payload = std::move(*response);
    payload.erase("subtype");
    payload.erase("request_id");
    reply->set(std::move(payload));
    return;
  }
  // Everything that is not control traffic lands here, including values without a type. One that
  // cannot be read becomes an error item and the reader goes on.
  auto message = types::messages::read_message(std::move(value));
  if (!message) {
    messages->send(
        std::unexpected(ClaudeError::message_parse("Failed to parse message: " + message.error())));
    return;
  }
  messages->send(std::move(*message));
}

// Failures are thrown as ClaudeError, which handle_control_request turns into the error response.
// The server's answer is wrapped under "mcp_response".
json QueryFull::State::handle_sdk_mcp_request(const json& request) {
  const std::string* server_name = string_member(request, "server_name");
  if (!server_name) throw ClaudeError::control_protocol("Missing server_name for mcp_message");
  const json* message = member(request, "message");
  if (!message) throw ClaudeError::control_protocol("Missing message for mcp_message");
  std::shared_ptr<types::mcp::SdkMcpServer> server;
  {
    // The lock covers the lookup only. The shared pointer keeps the server alive during the call,
    // and since requests run on separate tasks, one server may be entered by several at once.
    std::shared_lock lock(maps_mu);
    auto it = sdk_servers.find(*server_name);
    if (it == sdk_servers.end()) {
      throw ClaudeError::control_protocol("SDK MCP server not found: " + *server_name);
    }
    server = it->second.instance;
  }
  json answer;
  try {
    answer = server->handle_message(*message);
  } catch (const ClaudeError& e) {
    throw ClaudeError::control_protocol("MCP server error: " + e.display());
  } catch (const std::exception& e) {
    throw ClaudeError::control_protocol(std::string("MCP server error: ") + e.what());
  }
  return {{"mcp_response", std::move(answer)}};
}

json QueryFull::State::handle_hook_callback(const json& request) {
  const std::string* callback_id = string_member(request, "callback_id");
  if (!callback_id) throw ClaudeError::control_protocol("Missing callback_id");
  // Copied out so the callback runs without maps_mu; a slow hook then holds up neither other
  // lookups nor a registration.
  types::hooks::HookCallback callback;
  {
    std::shared_lock lock(maps_mu);
    auto it = hook_callbacks.find(*callback_id);
    if (it == hook_callbacks.end()) {
      throw ClaudeError::control_protocol("Hook callback not found: " + *callback_id);
    }
    callback = it->second;
  }
  const json* input = member(request, "input");
  // A request without "input" is read as an empty object, leaving read_hook_input to decide
  // whether that is acceptable.
  auto hook_input = types::hooks::read_hook_input(input ? *input : json::object());
  if (!hook_input) {
    throw ClaudeError::control_protocol("Failed to parse hook input: " + hook_input.error());
  }
  const std::string* tool_use_id = string_member(request, "tool_use_id");
  std::optional<std::string> tool_use = tool_use_id ? std::optional(*tool_use_id) : std::nullopt;
  types::hooks::HookJsonOutput output;
  try {
    output = (*callback)(std::move(*hook_input), std::move(tool_use), types::hooks::HookContext{});
  } catch (const std::exception& e) {
    throw ClaudeError::control_protocol(std::string("Hook callback failed: ") + e.what());
  }
  return types::hooks::write_hook_output(output);
}

// Runs in a handler task and answers under the CLI's own request_id, since handlers may finish in
// another order than their requests came. A failed write of the success reply also reaches the
// catch below, which then tries the error reply.
void QueryFull::State::handle_control_request(const std::string& request_id, const json& request) {
  try {
    const std::string* subtype = string_member(request, "subtype");
    if (!subtype) throw ClaudeError::control_protocol("Missing subtype");
    json reply;
    if (*subtype == "mcp_message") {
      reply = handle_sdk_mcp_request(request);
    } else if (*subtype == "hook_callback") {
      reply = handle_hook_callback(request);
    } else {
      throw ClaudeError::control_protocol("Unsupported control request subtype: " + *subtype);
    }
    transport->write(compact(
        {{"response",
          {{"request_id", request_id}, {"response", std::move(reply)}, {"subtype", "success"}}},
         {"type", "control_response"}}));
  } catch (const ClaudeError& e) {
    std::fputs(("Error handling control request: " + e.display() + "\n").c_str(), stderr);
    // The CLI waits for an answer to every request; tell it this one failed.
    try {
      transport->write(compact(
          {{"response", {{"error", e.display()}, {"request_id", request_id}, {"subtype", "error"}}},
           {"type", "control_response"}}));
    } catch (const ClaudeError&) {
      // The CLI is gone or stopped reading; nobody is left to tell.
    }
  }
}

QueryFull::QueryFull(std::shared_ptr<Transport> transport) : state_(std::make_shared<State>()) {
  state_->transport = std::move(transport);
  state_->tasks = &tasks_;
}

QueryFull::~QueryFull() {
  // Has to come before the joins: the reader may be blocked on the stream and a handler on a
  // write, and shutdown is what releases them. A hook callback that does not return still holds up
  // the join.
  state_->transport->shutdown();
  // The reader may start a handler while the first join runs; the second join takes those.
  tasks_.join();
  tasks_.join();
}

void QueryFull::set_sdk_mcp_servers(std::map<std::string, types::mcp::McpSdkServerConfig> servers) {
  std::unique_lock lock(state_->maps_mu);
  state_->sdk_servers = std::move(servers);
}

std::string QueryFull::register_hook_callback(types::hooks::HookCallback callback) {
  // The atomic counter gives concurrent registrations distinct ids. The id is what the CLI must
  // send back as callback_id for handle_hook_callback to find the entry.
  std::string id = fmt::format("hook_{}", callback_counter_.fetch_add(1));
  std::unique_lock lock(state_->maps_mu);
  state_->hook_callbacks[id] = std::move(callback);
  return id;
}

std::shared_ptr<base::OneShot<bool>> QueryFull::start() {
  auto ready = std::make_shared<base::OneShot<bool>>();
  auto done = std::make_shared<base::OneShot<bool>>();
  // The task holds its own reference to the state. If opening the stream throws, closing ready
  // makes the wait below come back empty, so start() throws instead of hanging.
  tasks_.spawn([state = state_, ready, done] {
    try {
      state->run_reader(ready, done);
    } catch (...) {
      ready->close();
      done->set(true);
      state->messages->close();
      throw;
    }
  });
  if (!ready->wait()) throw ClaudeError::transport("Background task failed to start");
  // Transports without an exit report skip this task; their pending requests fail only when the
  // reader stops.
  if (auto report = state_->transport->exit_report()) {
    tasks_.spawn([state = state_, report] { state->fail_pending_on_exit(report); });
  }
  return done;
}

// The id joins a counter and a UUID stripped of its hyphens, as in "req_0_" followed by 32 hex
// digits. The wait for the reply has no time limit; it ends when route() delivers or when the
// reader or the exit task closes the one-shot.
json QueryFull::send_control_request(json request) {
  std::string uuid = base::uuid_v4();
  std::erase(uuid, '-');
  std::string id = fmt::format("req_{}_{}", request_counter_.fetch_add(1), uuid);
  auto reply = std::make_shared<base::OneShot<json>>();
  bool closed = false;
  {
    // Filed before the write, because the reply can arrive before write() returns and route()
    // drops replies whose id it does not know.
    std::lock_guard lock(state_->pending_mu);
    closed = state_->reader_stopped || state_->cli_exit;
    if (!closed) state_->pending_replies[id] = reply;
  }
  // Thrown outside the lock: wait_cli_exit() may block for two seconds, and the reader needs
  // pending_mu meanwhile.
  if (closed) throw ClaudeError::control_protocol(channel_closed(wait_cli_exit()));
  try {
    state_->transport->write(compact(
        {{"request", std::move(request)}, {"request_id", id}, {"type", "control_request"}}));
  } catch (...) {
    {
      // The request never went out whole, so its entry is removed rather than left for a reply
      // that will not come.
      std::lock_guard lock(state_->pending_mu);
      state_->pending_replies.erase(id);
    }
    // A CLI that refused to start is gone before the request reaches it: say why it went.
    if (auto exit = wait_cli_exit(); exit && tells_why(*exit)) {
      throw ClaudeError::control_protocol(channel_closed(exit));
    }
    throw;
  }
  auto payload = reply->wait();
  if (!payload) throw ClaudeError::control_protocol(channel_closed(wait_cli_exit()));
  return std::move(*payload);
}

// Empty when the transport offers no report, when the report was closed without a value, or when
// it does not come within kExitReportWait.
std::optional<CliExit> QueryFull::wait_cli_exit() const {
  auto report = state_->transport->exit_report();
  if (!report) return std::nullopt;
  auto exit = report->wait_for(kExitReportWait);
  if (!exit) return std::nullopt;
  return std::move(*exit);
}

const std::shared_ptr<Transport>& QueryFull::transport() const { return state_->transport; }

const std::shared_ptr<MessageChannel>& QueryFull::messages() const { return state_->messages; }

void QueryFull::set_init_result(json result) {
  std::lock_guard lock(state_->init_mu);
  // The first result wins; later calls leave it unchanged.
  if (!state_->init_result) state_->init_result = std::move(result);
}

std::optional<json> QueryFull::init_result() const {
  // Returns a copy, so the caller can read it without holding init_mu.
  std::lock_guard lock(state_->init_mu);
  return state_->init_result;
}

}  // namespace tembrik::internal
