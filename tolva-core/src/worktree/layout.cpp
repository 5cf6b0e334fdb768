#include "tolva-core/src/worktree/layout.hpp"

#include <algorithm>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::worktree {

namespace fs = std::filesystem;

namespace {

bool is_ascii_safe(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
         cp == '-' || cp == '_';
}

}  // namespace

bool holds_git(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".git", ec);
}

fs::path tolva_home() {
  auto home = base::home_dir();
  if (!home) throw base::Error("Could not determine home directory");
  return *home / ".tolva";
}

fs::path worktrees_root() { return tolva_home() / "worktrees"; }

fs::path build_cache_dir(const fs::path& repo) {
  return tolva_home() / "build-cache" / repo_hash(repo);
}

std::string sanitize(std::string_view session_id) {
  std::string mapped;
  mapped.reserve(session_id.size());
  for (size_t i = 0; i < session_id.size();) {
    char32_t cp = base::next_code_point(session_id, i);
    mapped.push_back(is_ascii_safe(cp) ? static_cast<char>(cp) : '-');
  }
  size_t first = mapped.find_first_not_of('-');
  size_t last = mapped.find_last_not_of('-');
  std::string safe =
      first == std::string::npos ? "session" : mapped.substr(first, last - first + 1);
  if (safe == session_id) return safe;
  // Mapping alone would give "-D" the folder and branch of "D", and "=" those of "session". An
  // id that did not come through unchanged carries its own bytes after a "." (which an unchanged
  // id never holds), or for a long id "h" and their SHA-256, so no two ids share a name.
  constexpr size_t kSpelledOut = 32;
  constexpr size_t kKept = 64;
  if (safe.size() > kKept) safe.resize(kKept);
  if (session_id.size() > kSpelledOut) return safe + ".h" + base::sha256_hex(session_id);
  static constexpr char kHex[] = "0123456789abcdef";
  safe += ".x";
  for (unsigned char byte : session_id) {
    safe.push_back(kHex[byte >> 4]);
    safe.push_back(kHex[byte & 15]);
  }
  return safe;
}

std::string repo_hash(const fs::path& path) {
  return base::sha256_hex(base::lossy_utf8(path.native())).substr(0, 12);
}

std::optional<fs::path> read_adoption_marker(const fs::path& marker) {
  std::optional<std::string> text;
  try {
    text = base::read_file_if_exists(marker);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  fs::path folder(base::trim(*text));
  // The adoption command writes a canonical path. An empty or relative text would otherwise be
  // resolved against our own working folder and could hand out some unrelated checkout.
  if (!folder.is_absolute() || !holds_git(folder)) return std::nullopt;
  return folder;
}

std::vector<fs::path> adopted_worktrees() {
  std::vector<fs::path> found;
  fs::path root;
  try {
    root = worktrees_root();
  } catch (const base::Error&) {
    return found;
  }
  std::error_code ec;
  for (fs::directory_iterator repos(root, ec), end; !ec && repos != end; repos.increment(ec)) {
    std::error_code inner;
    if (!repos->is_directory(inner)) continue;
    for (fs::directory_iterator it(repos->path(), inner); !inner && it != end;
         it.increment(inner)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".adopted")) continue;
      if (auto folder = read_adoption_marker(it->path())) found.push_back(std::move(*folder));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace tolva_core::worktree
