/*
 * Turns a repository's tolva.toml into the list of commands a run verifies with. Text is read and
 * checked as UTF-8, parsed as TOML, checked strictly for unknown keys and wrong types, and only
 * then are its lines split into argument lists. Errors gain their file-name prefix in load, so
 * parse reports only the problem and its position. A missing file and a file without commands both
 * end as nullopt for the caller of verify_commands_for.
 */
#include "tolva-core/src/converge/repo_config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/config/toml_errors.hpp"

namespace tolva_core::converge {
namespace {

constexpr std::string_view kFileName = "tolva.toml";

// The first key of the table, in the file's order, that is not among `known`.
void refuse_unknown(const toml::table& table, std::initializer_list<std::string_view> known,
                    std::string_view expected) {
  const toml::key* first = nullptr;
  for (const auto& [key, value] : table) {
    bool ok = false;
    for (auto k : known) ok = ok || key.str() == k;
    if (ok) continue;
    auto pos = key.source().begin;
    if (!first || pos.line < first->source().begin.line ||
        (pos.line == first->source().begin.line && pos.column < first->source().begin.column)) {
      first = &key;
    }
  }
  if (!first) return;
  const auto& begin = first->source().begin;
  throw base::Error(fmt::format("unknown field `{}`, expected {} at line {} column {}",
                                first->str(), expected, begin.line, begin.column));
}

std::vector<std::string> read_lines(const toml::node& node) {
  const toml::array* array = node.as_array();
  // This call must not return: array is dereferenced right below.
  if (!array) config::toml_invalid_type(node, "a sequence");
  std::vector<std::string> lines;
  for (const auto& element : *array) {
    auto s = element.as_string();
    if (!s) config::toml_invalid_type(element, "a string");
    lines.push_back(s->get());
  }
  return lines;
}

// The words of a command line: split at every run of white space.
std::vector<std::string_view> words(std::string_view line) {
  // The views point into `line`, so they are usable only as long as its text lives.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t start = i, next = i;
    char32_t cp = base::next_code_point(line, next);
    if (base::is_white_space(cp)) {
      i = next;
      continue;
    }
    // Decodes again from the word's first code point and stops before the white space, which the
    // outer loop then skips. Stepping by code points keeps a multi-byte character whole.
    while (i < line.size()) {
      size_t n = i;
      if (base::is_white_space(base::next_code_point(line, n))) break;
      i = n;
    }
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

RepoConfig RepoConfig::parse(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text, kFileName);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    throw base::Error(
        fmt::format("{} at line {} column {}", e.description(), begin.line, begin.column));
  }
  // Top-level keys are checked first, so an unknown one is reported even when [verify] holds an
  // earlier mistake.
  refuse_unknown(doc, {"verify"}, "`verify`");
  RepoConfig config;
  if (auto node = doc.get("verify")) {
    const toml::table* verify = node->as_table();
    if (!verify) config::toml_invalid_type(*node, "struct VerifySection");
    refuse_unknown(*verify, {"lint", "test", "build"}, "one of `lint`, `test`, `build`");
    if (auto n = verify->get("lint")) config.verify.lint = read_lines(*n);
    if (auto n = verify->get("test")) config.verify.test = read_lines(*n);
    if (auto n = verify->get("build")) config.verify.build = read_lines(*n);
  }
  return config;
}

std::optional<RepoConfig> RepoConfig::load(const std::filesystem::path& repo) {
  std::optional<std::string> text;
  try {
    text = base::read_worktree_file(repo, kFileName);
    // Checked inside this try so that bad bytes count as a read error, not as invalid TOML.
    if (text && !base::is_valid_utf8(*text)) {
      throw base::Error("stream did not contain valid UTF-8");
    }
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("{} could not be read: {}", kFileName, e.what()));
  }
  if (!text) return std::nullopt;
  try {
    return parse(*text);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("{} is not valid: {}", kFileName, e.what()));
  }
}

std::optional<std::vector<Command>> RepoConfig::verify_commands() const {
  std::vector<Command> commands;
  auto add = [&](const std::vector<std::string>& lines, CheckKind kind) {
    for (const auto& line : lines) {
      auto argv = words(line);
      // An empty or blank line gives no words and is dropped, so a command has at least a program.
      if (!argv.empty()) commands.push_back(Command::make(kind, argv, kFileName));
    }
  };
  add(verify.lint, CheckKind::Lint);
  add(verify.test, CheckKind::Test);
  add(verify.build, CheckKind::Build);
  if (commands.empty()) return std::nullopt;
  return commands;
}

std::optional<std::vector<Command>> verify_commands_for(const std::filesystem::path& repo) {
  auto config = RepoConfig::load(repo);
  if (!config) return std::nullopt;
  return config->verify_commands();
}

}  // namespace tolva_core::converge
