#pragma once
// The project root: the process-wide choice of it, and finding it from the configuration or from
// the markers of the working directory.

#include <filesystem>
#include <optional>

namespace tolva_core::config {

// The project the application works on; never fails. In order: the process-wide override when
// set (as stored, even if the folder is gone); `explicit_path` made canonical; the configuration's
// `project_root` made canonical (a configuration that does not load is passed over); the nearest
// folder holding a project marker at or above the working directory; the working directory.
std::filesystem::path get_project_root(
    const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

// The nearest folder at or above `start` (a folder, or a file's folder) that holds one of
// ".git", "package.json", "Cargo.toml", "pyproject.toml", "go.mod", "pom.xml", "build.gradle",
// ".tolva", tested in that order in each folder. The application's own ~/.tolva is not a
// marker, so the home folder is not a project by that alone.
std::optional<std::filesystem::path> detect_project_root(const std::filesystem::path& start);

// Replaces the override with `path` made canonical (as given when that fails).
void set_project_root_env(const std::filesystem::path& path);

// Sets the override only when it is empty; true when it did.
bool set_project_root_env_if_unset(const std::filesystem::path& path);

}  // namespace tolva_core::config
