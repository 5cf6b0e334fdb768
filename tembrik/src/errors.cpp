/*
 * Turns a failure of the CLI client into display text, a cause chain and a log rendering, derived
 * from one payload variant. The factories pick the payload alternative by index; the private
 * constructor gets the texts from chain_of, hands them innermost first to base::Error and stores
 * the display form. Later, cause() and debug() read the payload again, so context added afterwards
 * does not change their results. The variant index doubles as the kind, so the enum, the variant,
 * the std::get numbers and the name table must stay in step.
 */
#include "tembrik/src/errors.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/src/files.hpp"
#include "base/src/json_writer.hpp"

namespace tembrik {
namespace {

// Codes of the system and generic categories go through one OS formatter, where value 2 reads "No
// such file or directory (os error 2)". Other categories number their errors in their own way, so
// they supply their own message.
std::string io_text(const std::error_code& e) {
  if (e.category() == std::system_category() || e.category() == std::generic_category()) {
    return base::os_error_text(e.value());
  }
  return e.message();
}

std::string debug_path(const std::optional<std::filesystem::path>& p) {
  return p ? "Some(" + base::debug_quote(*p) + ")" : "None";
}

std::string debug_i32(const std::optional<int32_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// The chain of an error: its display form first, then its causes.
std::vector<std::string> chain_of(const ClaudeError::Payload& payload) {
  using K = ClaudeError::Kind;
  // The payload index is the kind: an alternative inserted in the variant without an enumerator at
  // the same position would shift the cases below.
  auto kind = static_cast<K>(payload.index());
  // Builds both entries of a detail kind. Message X of a connection error has the detail
  // "Connection error: X", which gives "CLI connection error: Connection error: X" followed by
  // "Connection error: X".
  auto wrap = [](std::string_view prefix, std::string detail) {
    return std::vector<std::string>{std::string(prefix) + detail, detail};
  };
  switch (kind) {
    case K::Connection:
      return wrap("CLI connection error: ", to_string(std::get<0>(payload)));
    case K::Process:
      return wrap("Process error: ", to_string(std::get<1>(payload)));
    case K::JsonDecode:
      return wrap("JSON decode error: ", to_string(std::get<2>(payload)));
    case K::MessageParse:
      return wrap("Message parse error: ", to_string(std::get<3>(payload)));
    // Three alternatives are plain std::string, so std::get must select them by index; selecting
    // by type would not compile. Their chain has one entry, as no detail record lies beneath the
    // text.
    case K::Transport:
      return {"Transport error: " + std::get<4>(payload)};
    case K::ControlProtocol:
      return {"Control protocol error: " + std::get<5>(payload)};
    case K::InvalidConfig:
      return {"Invalid configuration: " + std::get<6>(payload)};
    case K::CliNotFound:
      return wrap("CLI not found: ", to_string(std::get<7>(payload)));
    case K::ImageValidation:
      return wrap("Image validation error: ", to_string(std::get<8>(payload)));
    case K::Io:
      return wrap("IO error: ", io_text(std::get<9>(payload)));
    // A wrapped error contributes its own chain unchanged, without a prefix or an entry for the
    // wrapper.
    case K::Other:
      return std::get<10>(payload).chain();
  }
  // Keeps the result non-empty when no case matches, because the constructor calls back() and
  // subtracts one from the size.
  return {""};
}

}  // namespace

// The base is initialised before payload_, so the first chain_of call still sees the argument
// intact. From the body on, payload_ must be read instead, since the argument has been moved from.
ClaudeError::ClaudeError(Payload payload)
    : base::Error(chain_of(payload).back()), payload_(std::move(payload)) {
  auto chain = chain_of(payload_);
  // The last entry is already in the base, so this starts at the one before it and ends at index
  // 0, leaving the display form outermost. With two entries it runs once, for index 0; with one
  // entry it does not run.
  for (size_t i = chain.size() - 1; i-- > 0;) context(chain[i]);
  display_ = kind() == Kind::Other ? std::get<10>(payload_).outermost() : chain.front();
}

ClaudeError ClaudeError::connection(std::string message) {
  return ClaudeError(Payload(std::in_place_index<0>, ConnectionError{std::move(message)}));
}
ClaudeError ClaudeError::process(ProcessError detail) {
  return ClaudeError(Payload(std::in_place_index<1>, std::move(detail)));
}
ClaudeError ClaudeError::json_decode(std::string message, std::string line) {
  return ClaudeError(
      Payload(std::in_place_index<2>, JsonDecodeError{std::move(message), std::move(line)}));
}
ClaudeError ClaudeError::message_parse(std::string message, std::optional<nlohmann::json> data) {
  return ClaudeError(
      Payload(std::in_place_index<3>, MessageParseError{std::move(message), std::move(data)}));
}
// The index is what separates this kind from the other two that hold a bare string: 4, 5 and 6
// carry the same type.
ClaudeError ClaudeError::transport(std::string message) {
  return ClaudeError(Payload(std::in_place_index<4>, std::move(message)));
}
ClaudeError ClaudeError::control_protocol(std::string message) {
  return ClaudeError(Payload(std::in_place_index<5>, std::move(message)));
}
ClaudeError ClaudeError::invalid_config(std::string message) {
  return ClaudeError(Payload(std::in_place_index<6>, std::move(message)));
}
ClaudeError ClaudeError::cli_not_found(std::string message,
                                       std::optional<std::filesystem::path> cli_path) {
  return ClaudeError(
      Payload(std::in_place_index<7>, CliNotFoundError{std::move(message), std::move(cli_path)}));
}
ClaudeError ClaudeError::image_validation(std::string message) {
  return ClaudeError(Payload(std::in_place_index<8>, ImageValidationError{std::move(message)}));
}
ClaudeError ClaudeError::io(std::error_code error) {
  return ClaudeError(Payload(std::in_place_index<9>, error));
}
ClaudeError ClaudeError::other(base::Error error) {
  return ClaudeError(Payload(std::in_place_index<10>, std::move(error)));
}

const std::string& ClaudeError::text() const {
  // Static, so that the reference returned for other kinds outlives the call. References to
  // payload text last as long as the error object.
  static const std::string empty;
  switch (kind()) {
    case Kind::Transport:
      return std::get<4>(payload_);
    case Kind::ControlProtocol:
      return std::get<5>(payload_);
    case Kind::InvalidConfig:
      return std::get<6>(payload_);
    default:
      return empty;
  }
}

// Works on a chain rebuilt from the payload: entry 0 is the display form and entry 1 the nearest
// cause. A single entry, as with a transport error, means no cause.
std::optional<std::string> ClaudeError::cause() const {
  auto chain = chain_of(payload_);
  if (chain.size() < 2) return std::nullopt;
  return chain[1];
}

// Shows fields that the display form leaves out, such as stderr, the unparsed line, the JSON data
// and the CLI path. Doubled braces in the format strings print as single ones.
std::string ClaudeError::debug() const {
  std::string name(kind_name(kind()));
  switch (kind()) {
    case Kind::Connection: {
      const auto& e = std::get<0>(payload_);
      return fmt::format("Connection(ConnectionError {{ message: {} }})",
                         base::debug_quote(e.message));
    }
    case Kind::Process: {
      const auto& e = std::get<1>(payload_);
      return fmt::format("Process(ProcessError {{ message: {}, exit_code: {}, stderr: {} }})",
                         base::debug_quote(e.message), debug_i32(e.exit_code),
                         base::debug_option(e.stderr_output));
    }
    case Kind::JsonDecode: {
      const auto& e = std::get<2>(payload_);
      return fmt::format("JsonDecode(JsonDecodeError {{ message: {}, line: {} }})",
                         base::debug_quote(e.message), base::debug_quote(e.line));
    }
    case Kind::MessageParse: {
      const auto& e = std::get<3>(payload_);
      // The data goes in as compact JSON without quoting, so an object reads Some({...}); missing
      // data reads None.
      return fmt::format("MessageParse(MessageParseError {{ message: {}, data: {} }})",
                         base::debug_quote(e.message),
                         e.data ? "Some(" + base::to_compact_json(*e.data) + ")" : "None");
    }
    case Kind::Transport:
    case Kind::ControlProtocol:
    case Kind::InvalidConfig:
      return fmt::format("{}({})", name, base::debug_quote(text()));
    case Kind::CliNotFound: {
      const auto& e = std::get<7>(payload_);
      return fmt::format("CliNotFound(CliNotFoundError {{ message: {}, cli_path: {} }})",
                         base::debug_quote(e.message), debug_path(e.cli_path));
    }
    case Kind::ImageValidation:
      return fmt::format("ImageValidation(ImageValidationError {{ message: {} }})",
                         base::debug_quote(std::get<8>(payload_).message));
    case Kind::Io:
      return fmt::format("Io({})", base::debug_quote(io_text(std::get<9>(payload_))));
    case Kind::Other:
      return fmt::format("Other({})", base::debug_quote(std::get<10>(payload_).full()));
  }
  return name;
}

// Looks the name up by enumerator value, so the table must follow the declared order, with one row
// for each kind.
std::string_view kind_name(ClaudeError::Kind kind) {
  static constexpr std::string_view names[] = {"Connection",
                                               "Process",
                                               "JsonDecode",
                                               "MessageParse",
                                               "Transport",
                                               "ControlProtocol",
                                               "InvalidConfig",
                                               "CliNotFound",
                                               "ImageValidation",
                                               "Io",
                                               "Other"};
  return names[static_cast<size_t>(kind)];
}

std::string to_string(const ConnectionError& e) { return "Connection error: " + e.message; }
// The exit code prints as "Some(1)" or "None", and stderr is left to debug().
std::string to_string(const ProcessError& e) {
  return fmt::format("Process error (exit code {}): {}", debug_i32(e.exit_code), e.message);
}
// Leaves out the offending line, which stays reachable through the payload and debug().
std::string to_string(const JsonDecodeError& e) { return "JSON decode error: " + e.message; }
std::string to_string(const MessageParseError& e) { return "Message parse error: " + e.message; }
std::string to_string(const CliNotFoundError& e) { return "CLI not found: " + e.message; }
std::string to_string(const ImageValidationError& e) {
  return "Image validation error: " + e.message;
}

}  // namespace tembrik
