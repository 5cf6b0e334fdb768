#include "tolva-core/src/agent/claude_backend.hpp"

#include <sys/stat.h>

#include <atomic>
#include <compare>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/src/cancel.hpp"
#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/unicode.hpp"
#include "tembrik/src/client/client.hpp"
#include "tolva-core/src/agent/profile.hpp"
#include "tolva-core/src/agent/sdk_tools.hpp"
#include "tolva-core/src/agent/stream.hpp"
#include "tolva-core/src/shell/login.hpp"

namespace tolva_core::agent {

namespace fs = std::filesystem;
namespace messages = tembrik::types::messages;
namespace options_ns = tembrik::types::config;
namespace mcp_types = tembrik::types::mcp;
using options_ns::PermissionMode;

namespace {

constexpr size_t kPreviewBytes = 100;
constexpr size_t kToolOutputBytes = 200;
using base::is_set;
using base::kCancelPoll;  // also how often a run waiting on a quiet CLI looks at its flag

// A usage member counts when it is a non-negative JSON integer.
uint64_t usage_count(const nlohmann::json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The keys of a system message other than its subtype, for the debug log.
std::string other_keys(const messages::SystemMessage& m) {
  nlohmann::json keys = m.extra.is_object() ? m.extra : nlohmann::json::object();
  if (m.cwd) keys["cwd"] = *m.cwd;
  if (m.session_id) keys["session_id"] = *m.session_id;
  if (m.tools) keys["tools"] = *m.tools;
  if (m.mcp_servers) keys["mcp_servers"] = *m.mcp_servers;
  if (m.model) keys["model"] = *m.model;
  if (m.permission_mode) keys["permissionMode"] = *m.permission_mode;
  if (m.uuid) keys["uuid"] = *m.uuid;
  return base::to_compact_json(keys);
}

// What one run has seen so far.
class RunLoop {
 public:
  RunLoop(MessageSource& source, const EventSender& events, const CancelFlag& cancel)
      : source_(source), events_(events), cancel_(cancel) {}

  BackendResult run(std::chrono::steady_clock::time_point start) {
    while (!stop_) step();
    auto elapsed = std::chrono::steady_clock::now() - start;
    return BackendResult{
        .cost_usd = cost_,
        .text = final_text_,
        .session_id = session_id_,
        .stop_reason = *stop_,
        .duration_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
        .turns = result_turns_.value_or(turn_),
        .reserved_count = 0};
  }

 private:
  void step() {
    SourceItem item = source_.next(kCancelPoll);
    if (std::holds_alternative<EndOfStream>(item)) {
      emit(events_, Finished{.text = final_text_, .turns = turn_});
      stop_ = NoResult{last_error_};
      return;
    }
    if (is_set(cancel_)) {
      emit(events_, Interrupted{.message = "User interrupted", .turn = turn_});
      source_.stop();
      stop_ = Cancelled{};
      return;
    }
    if (std::holds_alternative<NothingYet>(item)) return;
    if (auto* error = std::get_if<tembrik::ClaudeError>(&item)) return on_error(*error);
    std::visit([this](auto& m) { on_message(m); }, std::get<messages::Message>(item));
  }

  void on_error(const tembrik::ClaudeError& error) {
    const std::string& text = error.display();
    if (text.find("parse") != std::string::npos ||
        text.find("unknown variant") != std::string::npos) {
      base::logger().debug("SDK skipping unrecognized message: {}", text);
      return;
    }
    base::logger().warn("SDK stream error: {}", text);
    emit(events_, StreamError{.message = "SDK error: " + text, .turn = turn_});
    last_error_ = text;
  }

  void on_message(messages::AssistantMessage& m) {
    if (m.session_id) session_id_ = m.session_id;
    ++turn_;
    emit(events_, TurnStarted{.turn = turn_});
    if (m.message.usage && m.message.usage->is_object()) {
      const nlohmann::json& usage = *m.message.usage;
      uint64_t input = usage_count(usage, "input_tokens") +
                       usage_count(usage, "cache_read_input_tokens") +
                       usage_count(usage, "cache_creation_input_tokens");
      uint64_t output = usage_count(usage, "output_tokens");
      if (input != 0 || output != 0) {
        emit(events_, Usage{.input_tokens = input, .output_tokens = output});
      }
    }
    uint32_t tool_calls = 0;
    for (const auto& block : m.message.content) {
      if (const auto* text = std::get_if<messages::TextBlock>(&block)) {
        accumulated_ += text->text;
        emit(events_, TextReceived{.text = text->text});
        emit(events_,
             TextPreview{
                 .preview = cut_text(text->text, kPreviewBytes), .turn = turn_, .partial = false});
        final_text_ = accumulated_;
      } else if (const auto* thinking = std::get_if<messages::ThinkingBlock>(&block)) {
        base::logger().debug("Claude thinking: {}", thinking->thinking);
      } else if (const auto* use = std::get_if<messages::ToolUseBlock>(&block)) {
        ++tool_calls;
        tool_names_[use->id] = use->name;
        std::string summary = summarize_tool_input(use->name, use->input);
        std::string label = summary.empty() ? use->name : use->name + ": " + summary;
        emit(events_,
             ToolStarted{.label = std::move(label), .tool_use_id = use->id, .turn = turn_});
      } else if (const auto* result = std::get_if<messages::ToolResultBlock>(&block)) {
        auto name = tool_names_.find(result->tool_use_id);
        std::string output = result->content
                                 ? cut_text(render_tool_content(*result->content), kToolOutputBytes)
                                 : std::string();
        emit(events_, ToolFinished{.tool_name = name == tool_names_.end() ? "" : name->second,
                                   .tool_use_id = result->tool_use_id,
                                   .output = std::move(output),
                                   .turn = turn_,
                                   .success = result->is_error != true});
      }
    }
    if (tool_calls > 0) emit(events_, ToolBatch{.turn = turn_, .tool_calls = tool_calls});
  }

  void on_message(messages::ResultMessage& m) {
    session_id_ = m.session_id;
    if (m.total_cost_usd) {
      cost_ = m.total_cost_usd;
      emit(events_, Cost{.usd = *m.total_cost_usd});
    }
    if (m.result) final_text_ = m.result;
    if (m.is_error) {
      stop_ = Error{m.result.value_or("Unknown error")};
    } else {
      stop_ = Completed{};
    }
    result_turns_ = m.num_turns;
    emit(events_, Finished{.text = final_text_, .turns = m.num_turns});
  }

  void on_message(messages::SystemMessage& m) {
    base::logger().debug("SDK system message: {} = {}", m.subtype, other_keys(m));
  }
  void on_message(messages::UserMessage&) {
    base::logger().debug("SDK user message received (echo)");
  }
  void on_message(messages::StreamEvent&) { base::logger().trace("SDK stream event received"); }
  void on_message(messages::ControlCancelRequest&) {
    base::logger().trace("SDK unknown message variant received");
  }

  MessageSource& source_;
  const EventSender& events_;
  const CancelFlag& cancel_;

  uint32_t turn_ = 0;
  std::string accumulated_;
  std::optional<std::string> final_text_;
  std::optional<std::string> session_id_;
  std::optional<double> cost_;
  std::map<std::string, std::string> tool_names_;
  std::optional<std::string> last_error_;
  std::optional<uint32_t> result_turns_;
  std::optional<StopReason> stop_;
};

std::unique_ptr<MessageSource> start_cli_session(options_ns::ClaudeAgentOptions,
                                                 const std::string&);

}  // namespace

ClaudeCodeBackend::ClaudeCodeBackend(config::ClaudeCodeConfig config, ToolsForRun tools)
    : ClaudeCodeBackend(std::move(config), std::move(tools), start_cli_session) {}

ClaudeCodeBackend::ClaudeCodeBackend(config::ClaudeCodeConfig config, ToolsForRun tools,
                                     SessionStarter starter)
    : config_(std::move(config)), tools_(std::move(tools)), starter_(std::move(starter)) {}

BackendResult ClaudeCodeBackend::execute(BackendRequest request, EventSender events,
                                         CancelFlag cancel) const {
  auto start = std::chrono::steady_clock::now();
  options_ns::ClaudeAgentOptions options =
      build_options(config_, request, tools_ ? tools_(request) : ServedTools{});
  std::unique_ptr<MessageSource> source;
  try {
    source = starter_(std::move(options), request.prompt);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to start Claude Code SDK query");
  } catch (const std::exception& e) {
    throw base::Error(e.what()).context("Failed to start Claude Code SDK query");
  }
  return follow_messages(*source, events, cancel, start);
}

PermissionMode permission_mode_for(std::string_view text) {
  if (text == "default") return PermissionMode::Default;
  if (text == "plan") return PermissionMode::Plan;
  if (text == "bypassPermissions" || text == "bypass_permissions") {
    return PermissionMode::BypassPermissions;
  }
  return PermissionMode::AcceptEdits;
}

std::optional<std::string> agent_cli_path(const config::ClaudeCodeConfig& config) {
  if (config.cli_path) return config.cli_path;
  // The agent client's own variable naming the CLI: every headless run takes it before the
  // login shell's look-up, so reviews and both fixers start the same CLI.
  if (const char* named = std::getenv("CLAUDE_CLI_PATH"); named && *named) {
    std::error_code ec;
    if (fs::is_regular_file(named, ec)) return std::string(named);
  }
  return shell::claude_cli_path();
}

options_ns::ClaudeAgentOptions build_options(const config::ClaudeCodeConfig& config,
                                             const BackendRequest& request,
                                             const ServedTools& served) {
  auto builder = options_ns::ClaudeAgentOptions::builder();
  builder.max_turns(request.max_turns.value_or(kDefaultMaxTurns))
      .permission_mode(permission_mode_for(config.permission_mode))
      // The user's own settings only: a repository's `.claude` settings (hooks that run
      // programs, permissions that widen tools) came with the code, and a headless run shows no
      // prompt asking whether to trust them.
      .setting_sources(std::vector<options_ns::SettingSource>{options_ns::SettingSource::User});
  if (!request.system_prompt.empty()) {
    builder.system_prompt(options_ns::SystemPrompt(request.system_prompt));
  }
  if (request.working_dir) builder.cwd(*request.working_dir);
  if (request.resume_session_id) builder.resume(*request.resume_session_id);
  if (config.model) builder.model(*config.model);
  if (auto found = agent_cli_path(config)) builder.cli_path(fs::path(*found));
  if (config.profile) {
    if (auto dir = resolve_profile(*config.profile)) {
      builder.env({{"CLAUDE_CONFIG_DIR", base::lossy_utf8(dir->native())}});
    }
  }
  std::vector<std::string> allowed = config.allowed_tools;
  sdk_tools::add_allowed_tool_names(allowed, served.allowed_tool_names);
  builder.allowed_tools(std::move(allowed));
  if (!config.disallowed_tools.empty()) builder.disallowed_tools(config.disallowed_tools);
  if (!served.tools.empty()) {
    mcp_types::McpServerMap servers;
    servers.emplace(served.server_name, sdk_tools::sdk_server(served));
    builder.mcp_servers(std::move(servers));
  }
  return builder.build();
}

BackendResult follow_messages(MessageSource& source, const EventSender& events,
                              const CancelFlag& cancel,
                              std::chrono::steady_clock::time_point start) {
  return RunLoop(source, events, cancel).run(start);
}

namespace {

// The run's side of a live CLI session: the resilient stream, read on a thread of its own so that
// the run can wait for the next item with a time limit and look at its cancel flag meanwhile.
// stop() closes the client's message streams: the stream's task then ends and disconnects the
// client, which ends a CLI that does not finish by itself.
class CliSource : public MessageSource {
 public:
  CliSource(ResilientStream stream, std::function<void()> closer)
      : closer_(std::move(closer)),
        items_(std::make_shared<base::Channel<tembrik::MessageItem>>(1)) {
    reader_ = std::thread([stream = std::move(stream), items = items_]() mutable {
      while (auto item = stream.next()) {
        if (!items->send(std::move(*item))) break;
      }
      items->close();
      // Dropping the stream here waits for its task, so the CLI session is closed by the time
      // this thread ends.
    });
  }
  ~CliSource() override {
    items_->close();
    closer_();
    reader_.join();
  }
  CliSource(const CliSource&) = delete;
  CliSource& operator=(const CliSource&) = delete;

  SourceItem next(std::chrono::milliseconds wait) override {
    auto item = items_->recv_for(wait);
    if (!item) {
      if (item.error() == base::RecvError::Timeout) return NothingYet{};
      return EndOfStream{};
    }
    if (item->has_value()) return std::move(**item);
    return std::move(item->error());
  }
  void stop() override { closer_(); }

 private:
  std::function<void()> closer_;
  std::shared_ptr<base::Channel<tembrik::MessageItem>> items_;
  std::thread reader_;
};

// An agent CLI file as it stands: its path, the file it leads to and that file's size and times.
struct CliFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  auto operator<=>(const CliFile&) const = default;
};

std::optional<CliFile> cli_file(const std::optional<fs::path>& path) {
  // A bare name or a relative path is found by the start itself, apart from this process's folder.
  if (!path || !path->is_absolute()) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return CliFile{path->native(), st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The CLI files whose version this process has asked at a start. The answer only ever warns, so a
// file asked once is not asked again; a file replaced, rewritten or touched since is.
class VersionsAsked {
 public:
  bool contains(const CliFile& file) {
    std::lock_guard lock(mu_);
    return files_.contains(file);
  }
  void add(CliFile file) {
    std::lock_guard lock(mu_);
    if (files_.size() >= kMaxFiles) files_.clear();
    files_.insert(std::move(file));
  }

 private:
  static constexpr size_t kMaxFiles = 64;
  std::mutex mu_;
  std::set<CliFile> files_;
};

VersionsAsked& versions_asked() {
  static VersionsAsked asked;
  return asked;
}

std::unique_ptr<MessageSource> start_cli_session(options_ns::ClaudeAgentOptions options,
                                                 const std::string& prompt) {
  // Looked at before the start, so that a file that changes while it is asked is asked again.
  // A start told to skip the check has not asked either.
  std::optional<CliFile> file;
  if (!options.skip_version_check && !std::getenv("CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK")) {
    file = cli_file(options.cli_path);
  }
  bool asked = file && versions_asked().contains(*file);
  if (asked) options.skip_version_check = true;
  tembrik::ClaudeClient client(std::move(options));
  client.connect();
  if (file && !asked) versions_asked().add(std::move(*file));
  try {
    client.query_with_session(prompt, "default");
  } catch (...) {
    try {
      client.disconnect();
    } catch (const std::exception&) {
      // The prompt's error is the one to report.
    }
    throw;
  }
  std::function<void()> closer = client.message_closer();
  return std::make_unique<CliSource>(create_resilient_stream(std::move(client)), std::move(closer));
}

}  // namespace

}  // namespace tolva_core::agent
