/*
 * Locks one file per session to mark that a run works on it, and asks whether such a lock is held.
 * The lock belongs to the open file description, so it lasts as long as the descriptor moved into
 * the RunLock stays open. What counts is the lock and not the file, which stays behind after a
 * run; listing the held sessions therefore probes each .lock file in turn.
 */
#include "tolva-core/src/session/run_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <string>

#include "base/src/error.hpp"
#include "base/src/files.hpp"

namespace tolva_core::session {

namespace {

namespace fs = std::filesystem;

// Whether `id` can name a lock file at all: not a path, not empty.
bool names_a_file(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of("/\\") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Start and length stay zero, and a zero length reaches to the end of the file however long it is.
// The zeroed l_pid matters too: the F_OFD_ commands require it.
struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Whether someone holds the lock of the open file `fd`, without taking it.
bool lock_held(int fd) {
  struct flock probe = whole_file(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

std::optional<RunLock> RunLock::try_take(const fs::path& sessions_dir, std::string_view id) {
  fs::path dir = sessions_dir / "runs";
  if (std::error_code ec = base::create_private_dirs(dir)) {
    throw base::Error(ec.message())
        .context("could not make the run lock folder " + base::debug_quote(dir));
  }
  fs::path file = dir / (std::string(id) + ".lock");
  // A write lock needs a descriptor open for writing. Without O_CLOEXEC a started program would
  // inherit the descriptor and could keep the lock after this holder is gone.
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    throw base::Error(base::os_error_text(errno))
        .context("could not open the run lock " + base::debug_quote(file));
  }
  struct flock lock = whole_file(F_WRLCK);
  while (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return std::nullopt;
    throw base::Error(base::os_error_text(errno))
        .context("could not lock the run lock " + base::debug_quote(file));
  }
  return RunLock(std::move(fd));
}

bool RunLock::held(const fs::path& sessions_dir, std::string_view id) {
  if (!names_a_file(id)) return false;
  fs::path file = sessions_dir / "runs" / (std::string(id) + ".lock");
  // Without O_CREAT, asking about a session that never ran leaves no file behind.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd.valid() && lock_held(fd.get());
}

std::set<std::string> RunLock::held_ids(const fs::path& sessions_dir) {
  std::set<std::string> ids;
  std::error_code ec;
  // When the folder does not exist, ec takes the error and the loop has no entries, so the result
  // is empty.
  for (const auto& entry : fs::directory_iterator(sessions_dir / "runs", ec)) {
    const fs::path& file = entry.path();
    if (file.extension() != ".lock") continue;
    std::string id = file.stem().string();
    if (held(sessions_dir, id)) ids.insert(std::move(id));
  }
  return ids;
}

}  // namespace tolva_core::session
