#pragma once
// tolva_core::session::RunLock: one converge run per session across every Tolva process.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/src/fd.hpp"

namespace tolva_core::session {

// An exclusive lock on <sessions>/runs/<id>.lock (an open file description lock), held by the
// process whose run works on the session. The kernel lets go of it when that process ends,
// however it ends, so a lock that can be taken means no live process runs the session; and
// whether someone holds it can be asked without taking it.
class RunLock {
 public:
  // The session's lock, or none while another holder has it. `id` is a full session id. Throws
  // base::Error when the lock file cannot be made or opened.
  static std::optional<RunLock> try_take(const std::filesystem::path& sessions_dir,
                                         std::string_view id);
  // Whether a run of any process (this one included) holds the session's lock now. Never fails:
  // what cannot be asked reads as not held.
  static bool held(const std::filesystem::path& sessions_dir, std::string_view id);
  // The sessions whose lock a run holds now.
  static std::set<std::string> held_ids(const std::filesystem::path& sessions_dir);

  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) noexcept = default;

 private:
  explicit RunLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace tolva_core::session
