#pragma once
// The folders under ~/.tolva that belong to worktrees: the home folder, the worktrees root, the
// build cache, safe session ids and repository hashes, and the list of adopted worktrees.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_core::worktree {

// Whether `folder` holds `.git`, as a file (linked worktree) or a folder (main checkout),
// following symbolic links.
bool holds_git(const std::filesystem::path& folder);

// ~/.tolva. Throws base::Error "Could not determine home directory" when there is no home.
std::filesystem::path tolva_home();

// ~/.tolva/worktrees, or the home-folder error.
std::filesystem::path worktrees_root();

// ~/.tolva/build-cache/<repo_hash of `repo` exactly as given>, or the home-folder error.
std::filesystem::path build_cache_dir(const std::filesystem::path& repo);

// A session id made safe as one folder or branch-name component, a different one for every id.
// An id of ASCII letters, digits, "-" and "_" that neither begins nor ends with "-" (a UUID among
// them) comes back unchanged. Any other is mapped (every other character becomes "-", leading and
// trailing "-" go, nothing left gives "session", at most 64 bytes kept) and followed by ".x" and
// the id's bytes in hex, or for an id over 32 bytes by ".h" and its SHA-256: "-D" gives
// "D.x2d44", "=" gives "session.x3d".
std::string sanitize(std::string_view session_id);

// The first six bytes of the SHA-256 of the path's text (invalid UTF-8 replaced), as 12
// lowercase hex digits. Two spellings of one folder hash differently.
std::string repo_hash(const std::filesystem::path& path);

// The folder an adoption marker names: its text with white space around it removed, kept only
// when it is an absolute path holding a `.git` entry. None when the marker cannot be read.
std::optional<std::filesystem::path> read_adoption_marker(const std::filesystem::path& marker);

// Every folder named by a `<worktrees root>/*/*.adopted` marker that holds `.git`, sorted.
// Unreadable markers are skipped; without a home folder the list is empty. Never throws.
std::vector<std::filesystem::path> adopted_worktrees();

}  // namespace tolva_core::worktree
