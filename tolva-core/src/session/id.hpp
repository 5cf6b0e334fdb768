#pragma once
// Which texts may name a session where an id becomes a file, branch or tmux name.

#include <string_view>

namespace tolva_core::session {

// A session id never escapes its folder: "", ".", "..", and texts holding "/", "\\" or NUL are
// refused wherever an id is turned into a file name, a branch name or a tmux target.
inline bool is_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace tolva_core::session
