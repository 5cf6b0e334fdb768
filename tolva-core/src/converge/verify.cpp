#include "tolva-core/src/converge/verify.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/src/files.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;

// A regular file, or a link that leads to one; any error reads as no.
bool is_file(const fs::path& worktree, std::string_view name) {
  std::error_code ec;
  return fs::is_regular_file(worktree / name, ec);
}

}  // namespace

std::string_view check_kind_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::Lint:
      return "Lint";
    case CheckKind::Test:
      return "Test";
    case CheckKind::Build:
      return "Build";
  }
  return "Lint";
}

Command Command::make(CheckKind kind, const std::vector<std::string_view>& argv,
                      std::string_view source) {
  Command command;
  command.kind = kind;
  command.argv.reserve(argv.size());
  for (auto word : argv) command.argv.emplace_back(word);
  command.source = std::string(source);
  return command;
}

std::string Command::display() const {
  std::string text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ' ';
    text += argv[i];
  }
  return text;
}

std::optional<std::map<std::string, std::string>> npm_scripts(const fs::path& worktree) {
  std::optional<std::string> text;
  try {
    text = base::read_file_if_exists(worktree / "package.json");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("scripts");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, std::string> scripts;
  for (const auto& [name, value] : it->items()) {
    if (value.is_string()) scripts.emplace(name, value.get<std::string>());
  }
  return scripts;
}

std::vector<Command> discover_commands(const fs::path& worktree) {
  std::vector<Command> commands;
  if (is_file(worktree, "Cargo.toml")) {
    commands.push_back(
        Command::make(CheckKind::Lint, {"cargo", "fmt", "--all", "--check"}, "Cargo.toml"));
    commands.push_back(Command::make(
        CheckKind::Lint, {"cargo", "clippy", "--workspace", "--all-targets"}, "Cargo.toml"));
    commands.push_back(
        Command::make(CheckKind::Test, {"cargo", "test", "--workspace"}, "Cargo.toml"));
  }
  if (auto scripts = npm_scripts(worktree)) {
    static constexpr std::pair<std::string_view, CheckKind> kScripts[] = {
        {"lint", CheckKind::Lint}, {"typecheck", CheckKind::Lint}, {"check", CheckKind::Lint},
        {"test", CheckKind::Test}, {"build", CheckKind::Build},
    };
    for (const auto& [name, kind] : kScripts) {
      if (scripts->contains(std::string(name))) {
        commands.push_back(Command::make(kind, {"npm", "run", "--silent", name}, "package.json"));
      }
    }
  }
  if (is_file(worktree, "pyproject.toml") || is_file(worktree, "pytest.ini")) {
    if (is_file(worktree, "ruff.toml") || is_file(worktree, ".ruff.toml")) {
      commands.push_back(Command::make(CheckKind::Lint, {"ruff", "check", "."}, "ruff.toml"));
    }
    commands.push_back(Command::make(CheckKind::Test, {"pytest", "-q"}, "pyproject.toml"));
  }
  return commands;
}

}  // namespace tolva_core::converge
