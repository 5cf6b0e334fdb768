/*
 * Fills a Config, with its service settings inside, from environment variables. The reads go
 * through one helper that treats text that is not UTF-8 as unset, and the typed readers on top of
 * it turn a value they cannot parse into the default. Defaults for numbers come from the freshly
 * constructed objects, so those are built first and then overwritten field by field. A malformed
 * number or flag is therefore not reported; the default just stays in effect.
 */
#include "pelrin-core/src/config/config.hpp"

#include <cstdlib>
#include <limits>

#include "base/src/files.hpp"
#include "base/src/unicode.hpp"

namespace pelrin_core::config {
namespace {

// The raw value when the variable is set and valid UTF-8.
std::optional<std::string> env_value(const char* key) {
  const char* value = std::getenv(key);
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate getenv's pointer.
  std::string text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> env_optional(const char* key) { return env_value(key); }

// An unsigned decimal of the field's width: one optional "+", then ASCII digits only.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // "+7" is 7, while a lone "+" or "++7" gives no value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t max = std::numeric_limits<T>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For uint8_t, "255" reaches 25 with digit 5, and 25 >
    // (255 - 5) / 10 = 25 is false, so it passes; for "256" the limit is (255 - 6) / 10 = 24 and
    // it is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<T>(value);
}

template <class T>
T env_number(const char* key, T default_value) {
  // An unset variable sends the default through the parser as text; a set but empty one fails to
  // parse and gets the default as well.
  std::string text = env_or(key, std::to_string(default_value));
  return parse_unsigned<T>(text).value_or(default_value);
}

// Exactly "true" or "false"; anything else is the default.
bool env_bool(const char* key, bool default_value) {
  std::string text = env_or(key, default_value ? "true" : "false");
  if (text == "true") return true;
  if (text == "false") return false;
  return default_value;
}

// A decimal floating-point number as a model temperature is written: no blanks, no hex forms.
float env_float(const char* key, float default_value) {
  std::optional<std::string> text = env_value(key);
  if (!text || text->empty()) return default_value;
  for (char c : *text) {
    // strtof would skip leading blanks and read hex forms such as 0x1p3, so these are turned away
    // beforehand.
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P' ||
        base::is_white_space(static_cast<unsigned char>(c))) {
      return default_value;
    }
  }
  char* end = nullptr;
  float value = std::strtof(text->c_str(), &end);
  // The number must reach the end of the text: "0.2;" leaves a remainder and gives the default.
  if (end != text->c_str() + text->size()) return default_value;
  return value;
}

// The first of the keys that is set (and valid UTF-8).
std::optional<std::string> env_first(const char* first, const char* second) {
  // A key set to the empty string still counts as set, so the second is not consulted.
  if (auto value = env_value(first)) return value;
  return env_value(second);
}

std::string extra_prompt() {
  // Text given directly wins; the file is read only when this variable is unset, empty or not
  // UTF-8.
  if (auto value = env_value("EXTRA_SYSTEM_PROMPT"); value && !value->empty()) return *value;
  auto file = env_value("EXTRA_SYSTEM_PROMPT_FILE");
  if (!file || file->empty()) return {};
  try {
    std::optional<std::string> text = base::read_file_if_exists(*file);
    if (!text || !base::is_valid_utf8(*text)) return {};
    return *text;
  } catch (const std::exception&) {
    // An unreadable prompt file only means no extra prompt.
    return {};
  }
}

ServiceSettings service_from_env() {
  ServiceSettings s;
  // The field's width bounds the range: 65536 does not fit and leaves the default port.
  s.port = env_number<uint16_t>("PORT", s.port);
  s.worker_token = env_optional("WORKER_TOKEN");
  s.github_webhook_secret = env_optional("GITHUB_WEBHOOK_SECRET");
  s.bitbucket_webhook_secret = env_optional("BITBUCKET_WEBHOOK_SECRET");
  s.gitlab_webhook_secret = env_optional("GITLAB_WEBHOOK_SECRET");
  s.llm_api_key = env_first("OPENROUTER_API_KEY", "LLM_API_KEY");
  s.model = env_or("OPENROUTER_MODEL", "auto");
  // Needs s.model from the line before: when its own variable is unset, it takes the same model.
  s.model_explore = env_or("OPENROUTER_MODEL_EXPLORE", s.model);
  // The general name is asked first here, whereas for the API key the OpenRouter name comes first.
  s.llm_base_url =
      env_first("LLM_BASE_URL", "OPENROUTER_BASE_URL").value_or("https://openrouter.ai/api/v1");
  s.max_tokens = env_number<uint32_t>("OPENROUTER_MAX_TOKENS", s.max_tokens);
  s.temperature = env_float("OPENROUTER_TEMPERATURE", s.temperature);
  s.timeout_secs = env_number<uint64_t>("OPENROUTER_TIMEOUT_SECS", s.timeout_secs);
  s.max_retries = env_number<uint32_t>("OPENROUTER_MAX_RETRIES", s.max_retries);
  s.agentic = env_bool("AGENTIC", false);
  s.max_turns = env_number<uint64_t>("MAX_TURNS", s.max_turns);
  s.max_history_chars = env_number<uint64_t>("MAX_HISTORY_CHARS", s.max_history_chars);
  s.review_on_update = env_bool("REVIEW_ON_UPDATE", false);
  s.gh_token = env_optional("GH_TOKEN");
  s.gh_api_base = env_or("GH_API_BASE", "https://api.github.com");
  s.bb_email = env_optional("BB_EMAIL");
  s.bb_api_token = env_optional("BB_API_TOKEN");
  s.gitlab_token = env_optional("GITLAB_TOKEN");
  s.gitlab_api_base = env_or("GITLAB_API_BASE", "https://gitlab.com/api/v4");
  s.comment_marker = env_or("COMMENT_MARKER", "<!-- tolva-review -->");
  s.user_agent = env_or("USER_AGENT", "tolva-review");
  s.http_referer = env_or("OPENROUTER_HTTP_REFERER", "");
  s.x_title = env_or("OPENROUTER_X_TITLE", "tolva-review");
  s.blast_radius = env_bool("BLAST_RADIUS", true);
  s.blast_max_symbols = env_number<uint64_t>("BLAST_MAX_SYMBOLS", s.blast_max_symbols);
  s.blast_max_refs = env_number<uint64_t>("BLAST_MAX_REFS", s.blast_max_refs);
  s.ci_status = env_bool("CI_STATUS", true);
  s.cve_scan = env_bool("CVE_SCAN", true);
  s.cve_max_packages = env_number<uint64_t>("CVE_MAX_PACKAGES", s.cve_max_packages);
  s.osv_api_base = env_or("OSV_API_BASE", "https://api.osv.dev");
  return s;
}

}  // namespace

// Built once on the first call and then shared, so callers get a reference instead of a new list
// each time.
const std::vector<std::string>& default_exclude_globs() {
  static const std::vector<std::string> globs = {
      "**/*.lock",        "**/package-lock.json", "**/pnpm-lock.yaml", "**/yarn.lock",
      "**/bun.lockb",     "**/Cargo.lock",        "**/go.sum",         "**/composer.lock",
      "**/Gemfile.lock",  "**/poetry.lock",       "**/*.min.js",       "**/*.min.css",
      "**/dist/**",       "**/build/**",          "**/vendor/**",      "**/node_modules/**",
      "**/*.snap",        "**/__snapshots__/**",  "**/*.pb.go",        "**/*_generated.*",
      "**/*.generated.*",
  };
  return globs;
}

// The default replaces only a variable that is unset or not UTF-8; one set to the empty string
// returns empty.
std::string env_or(const char* key, std::string_view default_value) {
  return env_value(key).value_or(std::string(default_value));
}

// A blank value means the default list. A lone comma is not blank, yet its pieces are, so it gives
// an empty list and thereby drops the default patterns.
std::vector<std::string> env_globs(const char* key, const std::vector<std::string>& default_value) {
  std::optional<std::string> value = env_value(key);
  if (!value || base::trim(*value).empty()) return default_value;
  std::vector<std::string> globs;
  size_t start = 0;
  while (true) {
    size_t comma = value->find(',', start);
    std::string piece = base::trim(std::string_view(*value).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    // Blank pieces are dropped: "a, ,b" gives a and b.
    if (!piece.empty()) globs.push_back(std::move(piece));
    // The piece after the last comma has been stored by now, so the loop can end.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return globs;
}

Config Config::from_env() {
  Config c;
  c.max_diff_chars = env_number<uint64_t>("MAX_DIFF_CHARS", c.max_diff_chars);
  c.include_globs = env_globs("INCLUDE_GLOBS", {});
  c.exclude_globs = env_globs("EXCLUDE_GLOBS", default_exclude_globs());
  c.vendored_globs = env_globs("VENDORED_GLOBS", {});
  c.file_bundling = env_bool("FILE_BUNDLING", c.file_bundling);
  c.self_critique = env_bool("SELF_CRITIQUE", c.self_critique);
  // Parsed as a uint8_t, so 256 and above fall back to the default.
  c.min_confidence = env_number<uint8_t>("MIN_CONFIDENCE", c.min_confidence);
  c.max_findings = env_number<uint64_t>("MAX_FINDINGS", c.max_findings);
  c.reanchor_findings = env_bool("REANCHOR_FINDINGS", c.reanchor_findings);
  c.structural_context = env_bool("STRUCTURAL_CONTEXT", c.structural_context);
  c.structural_max_files = env_number<uint64_t>("STRUCTURAL_MAX_FILES", c.structural_max_files);
  c.complexity_metrics = env_bool("COMPLEXITY_METRICS", c.complexity_metrics);
  c.complexity_min_cyclomatic =
      env_number<uint32_t>("COMPLEXITY_MIN_CYCLOMATIC", c.complexity_min_cyclomatic);
  c.extra_system_prompt = extra_prompt();
  c.service = service_from_env();
  return c;
}

}  // namespace pelrin_core::config
