#include "tolva-core/src/config/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"
#include "base/src/files.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/config/toml_form.hpp"

namespace tolva_core::config {
namespace fs = std::filesystem;

namespace {

bool has_status(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The file a write of `path` should replace: a config.toml that is a symbolic link (kept with
// the user's dotfiles, say) keeps its link, and the file it points at is replaced instead.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target;
}

void create_parent(const fs::path& file) {
  fs::path parent = file.parent_path();
  if (parent.empty()) return;
  if (std::error_code ec = base::create_private_dirs(parent)) {
    throw base::Error(base::os_error_text(ec.value()))
        .context("Failed to create config directory: " + base::debug_quote(parent));
  }
}

void write_config(const Config& config, const fs::path& file) {
  std::string text;
  try {
    text = config_to_toml(config);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to serialize config");
  }
  try {
    base::write_file_atomic(write_target(file), text);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to write config file: " + base::debug_quote(file));
  }
}

// An exclusive advisory lock on "<file>.lock" for one read-modify-write of the file; the kernel
// lets go of it when its holder ends, however it ends. The lock file itself is never replaced,
// so every process locks the same one.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    fd_.reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_.valid()) {
      throw base::Error(base::os_error_text(errno))
          .context("Failed to lock config file: " + base::debug_quote(lock));
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        throw base::Error(base::os_error_text(errno))
            .context("Failed to lock config file: " + base::debug_quote(lock));
      }
    }
  }

 private:
  base::UniqueFd fd_;  // closing it lets the lock go
};

}  // namespace

fs::path Config::global_config_path() {
  // Not worktree::tolva_home: the configuration reports a missing home in its own words.
  auto home = base::home_dir();
  if (!home) throw base::Error("Failed to get user home directory");
  return *home / ".tolva" / "config.toml";
}

std::optional<fs::path> Config::find_tolva_root(const fs::path& start) {
  fs::path candidate = start;
  // "/a/b/" names the folder "/a/b"; its parent is "/a".
  if (candidate.has_relative_path() && !candidate.has_filename()) {
    candidate = candidate.parent_path();
  }
  while (true) {
    fs::path dot = candidate / ".tolva";
    std::error_code ec;
    if (fs::is_directory(dot, ec)) return dot;
    if (!candidate.has_relative_path()) return std::nullopt;  // the root, or nothing left
    fs::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

fs::path Config::default_config_path() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    if (auto root = find_tolva_root(cwd)) {
      fs::path local = *root / "config.toml";
      if (has_status(local)) return local;
    }
  }
  return global_config_path();
}

Config Config::load(const std::optional<fs::path>& path) {
  fs::path file = path ? *path : default_config_path();
  std::optional<std::string> text;
  try {
    text = base::read_regular_file_if_exists(file);
    if (text && !base::is_valid_utf8(*text)) {
      throw base::Error("stream did not contain valid UTF-8");
    }
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to read config file: " + base::debug_quote(file));
  }
  Config config;
  if (text) {
    try {
      config = config_from_toml(*text);
    } catch (base::Error& e) {
      throw std::move(e).context("Failed to parse config file: " + base::debug_quote(file));
    }
  }
  config.source = file;
  return config;
}

void Config::save(const std::optional<fs::path>& path) {
  fs::path file = path ? *path : source ? *source : default_config_path();
  create_parent(file);
  // Only a missing file or one that loads is replaced: a file we could not read or understand
  // holds the user's settings, which a save of this value would otherwise wipe out.
  (void)Config::load(file);
  write_config(*this, file);
  source = std::move(file);
}

ConfigUpdate Config::update(const fs::path& path, const std::function<bool(Config&)>& change) {
  create_parent(path);
  FileLock lock(path);
  ConfigUpdate updated{.config = Config::load(path)};
  updated.changed = change(updated.config);
  if (updated.changed) write_config(updated.config, path);
  updated.config.source = path;
  return updated;
}

void Config::set_agent_command(const std::optional<std::string>& project,
                               std::string_view command) {
  agent_commands[project ? *project : std::string("*")] = base::trim(command);
}

void Config::clear_agent_command(std::string_view project) {
  auto it = agent_commands.find(std::string(project));
  if (it != agent_commands.end()) agent_commands.erase(it);
}

bool Config::adopt_agent_commands(const std::map<std::string, std::string>& commands) {
  if (!agent_commands.empty() || commands.empty()) return false;
  agent_commands = commands;
  return true;
}

bool Config::operator==(const Config& other) const {
  return agent == other.agent && project_root == other.project_root &&
         known_projects == other.known_projects && claude_code == other.claude_code &&
         agent_commands == other.agent_commands;
}

}  // namespace tolva_core::config
