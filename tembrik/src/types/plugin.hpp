#pragma once
// Plugins handed to the agent CLI.

#include <filesystem>

namespace tembrik::types::plugin {

// A local plugin folder, passed with "--plugin-dir".
struct SdkPluginConfig {
  std::filesystem::path path;
};

}  // namespace tembrik::types::plugin
