#include "tolva-desktop/src/webview/machine_id.hpp"

#include <exception>

#include "base/src/files.hpp"
#include "base/src/ids.hpp"

namespace tolva_desktop::webview {

std::string machine_id_from(const std::filesystem::path& file) {
  try {
    if (auto text = base::read_file_if_exists(file)) {
      size_t begin = text->find_first_not_of(" \t\r\n");
      size_t end = text->find_last_not_of(" \t\r\n");
      if (begin != std::string::npos) return text->substr(begin, end - begin + 1);
    }
  } catch (const std::exception&) {
    // An unreadable identifier is no identifier; the fallback below is the answer.
  }
  return "virtual-" + base::uuid_v4();
}

std::string get_machine_id_internal() { return machine_id_from("/etc/machine-id"); }

}  // namespace tolva_desktop::webview
