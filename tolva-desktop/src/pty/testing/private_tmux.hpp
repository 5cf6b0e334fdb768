#pragma once
// PrivateTmux: a tmux server of a test's own. While it lives, TMUX_TMPDIR points every tmux that
// starts (the test's and the code's) at a socket inside the test's home.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/process.hpp"
#include "base/testing/scoped_env.hpp"

namespace tolva_desktop::testing {

class PrivateTmux {
 public:
  // tmux as PATH finds it, none when it is not installed.
  static std::optional<std::string> find() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t pos = 0;
    while (pos <= dirs.size()) {
      size_t end = dirs.find(':', pos);
      if (end == std::string::npos) end = dirs.size();
      std::filesystem::path candidate = std::filesystem::path(dirs.substr(pos, end - pos)) / "tmux";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      pos = end + 1;
    }
    return std::nullopt;
  }

  PrivateTmux(std::string bin, const std::filesystem::path& home)
      : bin_(std::move(bin)), tmpdir_("TMUX_TMPDIR", make_folder(home / "tmux")) {}
  ~PrivateTmux() { run({"kill-server"}); }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  const std::string& bin() const { return bin_; }

  // tmux with `args`, outside any tmux the tests themselves run in.
  base::Output run(const std::vector<std::string>& args) const {
    base::ProcessSpec spec;
    spec.argv = {bin_};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env["TMUX"] = std::nullopt;
    return base::run(spec);
  }

  // What the first pane of tmux session `name` shows; `joined` puts wrapped lines back together.
  std::string capture(const std::string& name, bool joined = false) const {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "=" + name + ":"};
    if (joined) args.insert(args.begin() + 2, "-J");
    return run(args).out;
  }

  bool wait_for_pane(const std::string& name, const std::string& text,
                     std::chrono::milliseconds limit, bool joined = false) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (capture(name, joined).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static std::string make_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder.string();
  }

  std::string bin_;
  base::testing::ScopedEnv tmpdir_;
};

}  // namespace tolva_desktop::testing
