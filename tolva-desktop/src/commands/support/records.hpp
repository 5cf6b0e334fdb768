#pragma once
// The records the session, configuration and project commands send to the page, and the page's
// configuration change request.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"
#include "tolva-core/src/config/config.hpp"
#include "tolva-core/src/session/records.hpp"

namespace tolva_desktop::commands {

// A session as the page lists it. `session_key` repeats the id: the page hands it back to
// `delete_session`. Times are RFC 3339 in UTC with a "+00:00" offset.
struct SessionInfo {
  std::string session_key;
  std::string session_id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  uint32_t message_count = 0;
};

// One stored message as the page shows it; tool calls stay in the store.
struct SessionMessageInfo {
  std::string id;
  std::string role;
  std::string content;
  std::string timestamp;
};

struct SessionListResponse {
  std::vector<SessionInfo> sessions;
  bool has_more = false;
};

struct CreateSessionResponse {
  SessionInfo session;
};

// A session with its messages in stored order; written as the two-element array
// [SessionInfo, [SessionMessageInfo, ...]].
struct SessionView {
  SessionInfo info;
  std::vector<SessionMessageInfo> messages;
};

// The two settings the page edits, both keys always written (null when unset).
struct ConfigInfo {
  std::optional<std::string> claude_profile;
  std::optional<std::string> claude_model;
};

// A key of a request that was present, null included: for some settings null means "clear",
// which an absent key does not.
template <class T>
struct Given {
  bool given = false;
  T value{};
};

// What `update_config` is asked to change. Read from an object (other keys ignored) or from the
// array [profile, model] with missing trailing elements absent.
struct ConfigUpdateRequest {
  Given<std::optional<std::string>> claude_profile;  // null clears the profile
  std::optional<std::string> claude_model;           // null leaves the model as it is
};

struct ProjectHints {
  bool has_readme = false;
  bool has_src = false;
};

SessionInfo session_info(const tolva_core::session::Session& session);
SessionMessageInfo session_message_info(const tolva_core::session::SessionMessage& message);
ConfigInfo config_info(const tolva_core::config::Config& config);

// For the diagnostic line: every key with whether it was given and its value,
// `ConfigUpdateRequest { claude_profile: Some(None), claude_model: Some("m") }`.
std::string debug_text(const ConfigUpdateRequest& request);

}  // namespace tolva_desktop::commands

template <class T>
struct base::json::Codec<tolva_desktop::commands::Given<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  static void read(JsonReader& r, tolva_desktop::commands::Given<T>& out) {
    out.given = true;
    Codec<T>::read(r, out.value);
  }
  static void write(JsonWriter& w, const tolva_desktop::commands::Given<T>& v) {
    Codec<T>::write(w, v.value);
  }
};

template <>
struct base::json::Record<tolva_desktop::commands::SessionInfo> {
  using S = tolva_desktop::commands::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static inline const auto fields = std::tuple{
      required("session_key", &S::session_key),
      required("session_id", &S::session_id),
      required("title", &S::title),
      required("created_at", &S::created_at),
      required("updated_at", &S::updated_at),
      required("message_count", &S::message_count),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::SessionMessageInfo> {
  using M = tolva_desktop::commands::SessionMessageInfo;
  static constexpr std::string_view name = "SessionMessageInfo";
  static inline const auto fields = std::tuple{
      required("id", &M::id),
      required("role", &M::role),
      required("content", &M::content),
      required("timestamp", &M::timestamp),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::SessionListResponse> {
  using L = tolva_desktop::commands::SessionListResponse;
  static constexpr std::string_view name = "SessionListResponse";
  static inline const auto fields = std::tuple{
      required("sessions", &L::sessions),
      required("has_more", &L::has_more),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::CreateSessionResponse> {
  using C = tolva_desktop::commands::CreateSessionResponse;
  static constexpr std::string_view name = "CreateSessionResponse";
  static inline const auto fields = std::tuple{required("session", &C::session)};
};

template <>
struct base::json::Codec<tolva_desktop::commands::SessionView> {  // written only
  using V = tolva_desktop::commands::SessionView;
  static constexpr std::string_view expected = "a sequence";
  static void write(JsonWriter& w, const V& v) {
    w.begin_array();
    Codec<tolva_desktop::commands::SessionInfo>::write(w, v.info);
    Codec<std::vector<tolva_desktop::commands::SessionMessageInfo>>::write(w, v.messages);
    w.end_array();
  }
};

template <>
struct base::json::Record<tolva_desktop::commands::ConfigInfo> {
  using C = tolva_desktop::commands::ConfigInfo;
  static constexpr std::string_view name = "ConfigInfo";
  static inline const auto fields = std::tuple{
      nullable("claude_profile", &C::claude_profile),
      nullable("claude_model", &C::claude_model),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::ConfigUpdateRequest> {
  using R = tolva_desktop::commands::ConfigUpdateRequest;
  static constexpr std::string_view name = "ConfigUpdateRequest";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      defaulted("claude_profile", &R::claude_profile),
      optional("claude_model", &R::claude_model),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::ProjectHints> {
  using P = tolva_desktop::commands::ProjectHints;
  static constexpr std::string_view name = "ProjectHints";
  static inline const auto fields = std::tuple{
      required("has_readme", &P::has_readme),
      required("has_src", &P::has_src),
  };
};
