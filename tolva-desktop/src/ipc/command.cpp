/*
 * Fills the table of commands by name and looks them up again, and words the error for an argument
 * that a command refuses.
 */
#include "tolva-desktop/src/ipc/command.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tolva_desktop::ipc {

void CommandTable::add(Command command) {
  if (commands_.contains(command.name)) {
    std::fprintf(stderr, "tolva: command %s is registered twice\n", command.name.c_str());
    std::abort();
  }
  std::string name = command.name;
  commands_.emplace(std::move(name), std::move(command));
}

// The map's transparent comparator takes the view as it is, so no string is built; map nodes stay
// put, so later additions leave the pointer valid.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

namespace detail {

ArgError arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return ArgError(fmt::format("invalid argument `{}` of command `{}`: {}", key, command, why));
}

}  // namespace detail
}  // namespace tolva_desktop::ipc
