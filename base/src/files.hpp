#pragma once
// Files: the home folder, whole-file reads, reads out of a worktree, and replacing a file through a
// temporary file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/src/fd.hpp"

namespace base {

// $HOME, else the password database's entry for this user; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// The file's bytes; none only when it does not exist. Any other failure throws base::Error with
// the system's message (e.g. "Permission denied (os error 13)").
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// The most read_regular_file_if_exists reads: far above any session record, index or
// configuration file a user makes, far below what would hold a reader for long.
inline constexpr uint64_t kMaxStoredFileBytes = uint64_t{64} << 20;

// As read_file_if_exists, for files only Tolva writes: anything at `path` that is not a regular
// file is an error found without waiting on it ("not a regular file" for a FIFO or a device, the
// system's "Is a directory" for a folder), so a reader never hangs on what was put in a file's
// place; a file over kMaxStoredFileBytes is refused before it is read ("the file is too large to
// read: <size> bytes, over the limit of 64 MiB").
std::optional<std::string> read_regular_file_if_exists(const std::filesystem::path& path);

// The most a read of a worktree file takes in: far above any manifest, configuration or source
// file, far below what would hold Tolva for long (a sparse file costs nothing to make).
inline constexpr uint64_t kMaxWorktreeFileBytes = uint64_t{64} << 20;

// The bytes of `relative` inside the folder `root`, for files that someone other than Tolva put
// there (an agent, a cloned repository). The path is resolved beneath `root`: a symbolic link is
// followed only while it stays inside (an absolute link, or one that climbs out, is refused with
// "the path leads out of the worktree"); what it names must be a regular file ("not a regular
// file" for a FIFO, a device or a socket, the system's "Is a directory" for a folder), opened
// without waiting on it and refused before it is read when it is over `max_bytes` ("the file is too
// large to read: …"). None only when nothing is there; every other failure throws base::Error.
std::optional<std::string> read_worktree_file(const std::filesystem::path& root,
                                              std::string_view relative,
                                              uint64_t max_bytes = kMaxWorktreeFileBytes);

// As read_worktree_file, but the file is hashed as it is read (the first 12 bytes of its SHA-256
// as 24 lower-case hex digits), so a large file is never held whole.
std::optional<std::string> hash_worktree_file(const std::filesystem::path& root,
                                              std::string_view relative,
                                              uint64_t max_bytes = kMaxWorktreeFileBytes);

// Whether read_worktree_file would find a regular file there (its size aside); any error is no.
bool is_worktree_file(const std::filesystem::path& root, std::string_view relative);

namespace detail {
// For tests: resolve worktree paths as on a kernel without openat2.
void set_openat2_unavailable_for_tests(bool unavailable);
}  // namespace detail

// Writes the bytes to a temporary file in the same folder and renames it over `path`,
// so a reader sees the old file or the new one, never a part. A symbolic link at `path` is
// followed and its target replaced; a file that is replaced keeps its permission bits, and a new
// one is made 0600 (these files hold conversations and commands that may carry keys).
// Temporary files that a writer which died left in the folder are removed on the way, at most
// once a minute per folder (a store of thousands of records is not listed on every write).
// Throws base::Error on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// As write_file_atomic, and answers a descriptor open for reading on the file it wrote: that very
// file, whatever has been renamed over `path` since.
UniqueFd write_file_atomic_kept(const std::filesystem::path& path, std::string_view bytes);

// As write_file_atomic, for a folder someone other than Tolva can write into: a symbolic link at
// `path` is replaced by the file, never followed, so a link planted there cannot make the write
// land on the file it names.
void write_file_atomic_no_follow(const std::filesystem::path& path, std::string_view bytes);

// Creates `dir` and its missing parents, each new folder 0700; folders that exist are left as
// they are. The error of the first step that failed, or none.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// The message of an errno value as the system gives it: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The path made absolute with symbolic links resolved, or as given when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

}  // namespace base
