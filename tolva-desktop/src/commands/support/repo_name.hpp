#pragma once
// repo_name: the name the page shows for a session's repository.

#include <optional>
#include <string>
#include <string_view>

namespace tolva_desktop::commands {

// The last component of a project root as stored, decoded as UTF-8 with invalid bytes replaced;
// none for a root that has no last name ("", "/", ".", or one that ends in ".."). Repeated,
// trailing and inner "." components do not count: "/src/app/" and "/src/app/." name "app".
std::optional<std::string> repo_name(std::string_view root);

}  // namespace tolva_desktop::commands
