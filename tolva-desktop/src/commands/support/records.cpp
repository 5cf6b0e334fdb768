/*
 * Copies stored sessions, messages and configuration into the flat records the page receives,
 * turning times into text on the way, and renders a configuration change request for diagnostics.
 */
#include "tolva-desktop/src/commands/support/records.hpp"

#include <fmt/format.h>

#include "base/src/error.hpp"
#include "base/src/time.hpp"

namespace tolva_desktop::commands {

SessionInfo session_info(const tolva_core::session::Session& session) {
  return SessionInfo{
      .session_key = session.id,
      .session_id = session.id,
      .title = session.title,
      .created_at = base::format_rfc3339_offset(session.created_at),
      .updated_at = base::format_rfc3339_offset(session.updated_at),
      .message_count = session.message_count,
  };
}

SessionMessageInfo session_message_info(const tolva_core::session::SessionMessage& message) {
  return SessionMessageInfo{
      .id = message.id,
      .role = message.role,
      .content = message.content,
      .timestamp = base::format_rfc3339_offset(message.timestamp),
  };
}

ConfigInfo config_info(const tolva_core::config::Config& config) {
  // Guards the dereferences below: without a claude_code section both settings stay empty.
  if (!config.claude_code) return {};
  return ConfigInfo{
      .claude_profile = config.claude_code->profile,
      .claude_model = config.claude_code->model,
  };
}

std::string debug_text(const ConfigUpdateRequest& request) {
  // The outer layer tells an absent key from a present null: absent gives None, null gives
  // Some(None).
  std::string profile = request.claude_profile.given
                            ? "Some(" + base::debug_option(request.claude_profile.value) + ")"
                            : "None";
  // Doubled braces are fmt's escape for literal ones. claude_model carries no given flag, so its
  // state is a single layer.
  return fmt::format("ConfigUpdateRequest {{ claude_profile: {}, claude_model: {} }}", profile,
                     base::debug_option(request.claude_model));
}

}  // namespace tolva_desktop::commands
