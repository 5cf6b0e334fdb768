/*
 * Turns option enums into their fixed spellings and sandbox settings into a JSON object. Absent
 * optionals produce no key at any level, so unset stays distinct from false or an empty list.
 */
#include "tembrik/src/types/config.hpp"

namespace tembrik::types::config {

std::string_view to_string(PermissionMode mode) {
  // Indexed by the enumerator's value, so the order must match the enum: Plan is 2 and gives
  // "plan".
  static constexpr std::string_view names[] = {"default", "acceptEdits", "plan",
                                               "bypassPermissions"};
  return names[static_cast<size_t>(mode)];
}

std::string_view to_string(SdkBeta) { return "context-1m-2025-08-07"; }

std::string_view to_string(SettingSource source) {
  static constexpr std::string_view names[] = {"user", "project", "local"};
  return names[static_cast<size_t>(source)];
}

std::string_view to_string(AgentModel model) {
  static constexpr std::string_view names[] = {"sonnet", "opus", "haiku", "inherit"};
  return names[static_cast<size_t>(model)];
}

nlohmann::json sandbox_to_json(const SandboxSettings& s) {
  nlohmann::json out = nlohmann::json::object();
  // Tests whether the optional holds a value, not the value itself: an optional holding false is
  // written as false.
  auto put = [](nlohmann::json& obj, const char* key, const auto& v) {
    if (v) obj[key] = *v;
  };
  put(out, "enabled", s.enabled);
  put(out, "autoAllowBashIfSandboxed", s.auto_allow_bash_if_sandboxed);
  put(out, "excludedCommands", s.excluded_commands);
  put(out, "allowUnsandboxedCommands", s.allow_unsandboxed_commands);
  // A network record that is present but has no member set still gives an empty "network" object;
  // only an absent record drops the key. The violations record below works the same way.
  if (s.network) {
    nlohmann::json n = nlohmann::json::object();
    put(n, "allowUnixSockets", s.network->allow_unix_sockets);
    put(n, "allowAllUnixSockets", s.network->allow_all_unix_sockets);
    put(n, "allowLocalBinding", s.network->allow_local_binding);
    put(n, "httpProxyPort", s.network->http_proxy_port);
    put(n, "socksProxyPort", s.network->socks_proxy_port);
    out["network"] = std::move(n);
  }
  if (s.ignore_violations) {
    nlohmann::json v = nlohmann::json::object();
    put(v, "file", s.ignore_violations->file);
    put(v, "network", s.ignore_violations->network);
    out["ignoreViolations"] = std::move(v);
  }
  put(out, "enableWeakerNestedSandbox", s.enable_weaker_nested_sandbox);
  return out;
}

}  // namespace tembrik::types::config
