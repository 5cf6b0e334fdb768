#pragma once
// The machine identifier the page reports with its requests.

#include <filesystem>
#include <string>

namespace tolva_desktop::webview {

// The identifier of this machine from /etc/machine-id (trimmed), asked afresh on every call;
// when it cannot be read or is blank, "virtual-" followed by a new version 4 UUID. Never fails.
std::string get_machine_id_internal();

// The same, read from another file (tests).
std::string machine_id_from(const std::filesystem::path& file);

}  // namespace tolva_desktop::webview
