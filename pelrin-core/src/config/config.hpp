#pragma once
// pelrin_core::config::Config: the review engine's settings, read from the environment per review.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelrin_core::config {

// Settings read alongside the review settings for roads this application never takes (webhook
// receivers, HTTP model providers, code-host APIs, advisory lookups). They are kept so the record
// reads the same keys with the same rules; nothing acts on them, and nothing may print them.
struct ServiceSettings {
  uint16_t port = 3000;
  std::optional<std::string> worker_token;
  std::optional<std::string> github_webhook_secret;
  std::optional<std::string> bitbucket_webhook_secret;
  std::optional<std::string> gitlab_webhook_secret;
  std::optional<std::string> llm_api_key;
  std::string model;
  std::string model_explore;
  std::string llm_base_url;
  uint32_t max_tokens = 4096;
  float temperature = 0.2f;
  uint64_t timeout_secs = 120;
  uint32_t max_retries = 2;
  bool agentic = false;
  uint64_t max_turns = 12;
  uint64_t max_history_chars = 400000;
  bool review_on_update = false;
  std::optional<std::string> gh_token;
  std::string gh_api_base;
  std::optional<std::string> bb_email;
  std::optional<std::string> bb_api_token;
  std::optional<std::string> gitlab_token;
  std::string gitlab_api_base;
  std::string comment_marker;
  std::string user_agent;
  std::string http_referer;
  std::string x_title;
  bool blast_radius = true;
  uint64_t blast_max_symbols = 20;
  uint64_t blast_max_refs = 50;
  bool ci_status = true;
  bool cve_scan = true;
  uint64_t cve_max_packages = 50;
  std::string osv_api_base;
};

// The review settings. A plain value built anew for every review; no invariants beyond the types
// (lists may be empty, max_diff_chars may be 0, min_confidence may exceed 100).
struct Config {
  uint64_t max_diff_chars = 200000;
  std::vector<std::string> include_globs;
  std::vector<std::string> exclude_globs;
  std::vector<std::string> vendored_globs;
  bool file_bundling = true;
  bool self_critique = true;
  uint8_t min_confidence = 0;
  uint64_t max_findings = 20;
  bool reanchor_findings = true;
  bool structural_context = true;
  uint64_t structural_max_files = 15;
  bool complexity_metrics = true;
  uint32_t complexity_min_cyclomatic = 8;
  std::string extra_system_prompt;
  ServiceSettings service;

  // Reads every key once from the process environment. Never fails: a missing or unusable value
  // gives that key's default, and an unreadable prompt file gives the empty extra prompt.
  static Config from_env();
};

// The 21 patterns excluded when EXCLUDE_GLOBS does not say otherwise, in their order.
const std::vector<std::string>& default_exclude_globs();

// The variable's value when it is set and valid UTF-8 (the empty text counts as set), else the
// default.
std::string env_or(const char* key, std::string_view default_value);

// A comma-separated pattern list: pieces trimmed, empty pieces dropped. A variable that is unset,
// not valid UTF-8, or only white space gives the default list.
std::vector<std::string> env_globs(const char* key, const std::vector<std::string>& default_value);

}  // namespace pelrin_core::config
