/*
 * Moves the given command straight back out, reading nothing of the session.
 */
#include "tolva-desktop/src/pty/cockpit_attach.hpp"

namespace tolva_desktop::pty {

std::string attach_cockpit(std::string_view /*session_id*/, std::string command) {
  return command;
}

}  // namespace tolva_desktop::pty
