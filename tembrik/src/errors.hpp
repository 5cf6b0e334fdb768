#pragma once
// ClaudeError: the one error type of the agent-CLI client, with its detail records.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/src/error.hpp"

namespace tembrik {

struct ConnectionError {
  std::string message;
};

struct ProcessError {
  std::string message;
  std::optional<int32_t> exit_code;
  std::optional<std::string> stderr_output;  // `stderr` is a macro of <cstdio>
};

struct JsonDecodeError {
  std::string message;
  std::string line;  // the trimmed line that failed to parse
};

struct MessageParseError {
  std::string message;
  std::optional<nlohmann::json> data;
};

struct CliNotFoundError {
  std::string message;
  std::optional<std::filesystem::path> cli_path;
};

struct ImageValidationError {
  std::string message;
};

// Every failure of the client. Its display form (`display()`, also `outermost()`) is the fixed
// text of its kind wrapping the payload's own display form, so detail-carrying kinds read with a
// doubled prefix ("CLI not found: CLI not found: ..."). As a base::Error its chain is the display
// form followed by its causes (the detail record for detail kinds), so `what()` prints the error
// with its causes joined by ": ", and context added on the way out stacks in front of it.
class ClaudeError : public base::Error {
 public:
  // In declared order; the payload variant below has one alternative per kind at the same index.
  enum class Kind {
    Connection,
    Process,
    JsonDecode,
    MessageParse,
    Transport,
    ControlProtocol,
    InvalidConfig,
    CliNotFound,
    ImageValidation,
    Io,
    Other,
  };
  using Payload = std::variant<ConnectionError, ProcessError, JsonDecodeError, MessageParseError,
                               std::string, std::string, std::string, CliNotFoundError,
                               ImageValidationError, std::error_code, base::Error>;

  static ClaudeError connection(std::string message);
  static ClaudeError process(ProcessError detail);
  static ClaudeError json_decode(std::string message, std::string line);
  static ClaudeError message_parse(std::string message,
                                   std::optional<nlohmann::json> data = std::nullopt);
  static ClaudeError transport(std::string message);
  static ClaudeError control_protocol(std::string message);
  static ClaudeError invalid_config(std::string message);
  static ClaudeError cli_not_found(std::string message,
                                   std::optional<std::filesystem::path> cli_path = std::nullopt);
  static ClaudeError image_validation(std::string message);
  static ClaudeError io(std::error_code error);
  static ClaudeError other(base::Error error);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  // The text of a Transport, ControlProtocol or InvalidConfig error; empty for other kinds.
  const std::string& text() const;

  // The display form (the kind's text around the payload's display form).
  const std::string& display() const { return display_; }
  // The next error in the chain, as text; none for the text kinds.
  std::optional<std::string> cause() const;
  // The log-only rendering: the kind's name and the payload's fields.
  std::string debug() const;

 private:
  ClaudeError(Payload payload);
  Payload payload_;
  std::string display_;
};

// "Connection", "Process", ... as declared.
std::string_view kind_name(ClaudeError::Kind kind);

// The detail records' own display forms.
std::string to_string(const ConnectionError& e);
std::string to_string(const ProcessError& e);
std::string to_string(const JsonDecodeError& e);
std::string to_string(const MessageParseError& e);
std::string to_string(const CliNotFoundError& e);
std::string to_string(const ImageValidationError& e);

}  // namespace tembrik
