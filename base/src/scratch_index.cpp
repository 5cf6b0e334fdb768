/*
 * Finds a checkout's git index, copies it beside the original under a unique name, and deletes the
 * copy when its owner goes. The constructor first tries to locate the index by reading .git
 * directly and calls back to its caller only when that gives no answer; either way of_index makes
 * the copy, which is then moved in. path_ alone records ownership: an empty path means there is
 * nothing to delete, so both moves clear their source. Git is pointed at the copy through the
 * variables built by index_file_env.
 */
#include "base/src/scratch_index.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/unicode.hpp"

namespace base {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> index_of_checkout(const fs::path& worktree) {
  // Being set is enough, even to an empty value: each of these can send git to another place than
  // worktree/.git, so the answer must then come from git.
  for (const char* steer : {"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    if (std::getenv(steer)) return std::nullopt;
  }
  fs::path dot_git = worktree / ".git";
  std::error_code ec;
  fs::file_status status = fs::symlink_status(dot_git, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(status)) return dot_git / "index";
  if (!fs::is_regular_file(status)) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(dot_git);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  // Eight is the length of "gitdir: ". trim takes the line's own newline, so one still found here
  // means the file has more than one line.
  std::string git_dir = trim(std::string_view(*text).substr(8));
  if (git_dir.empty() || git_dir.find('\n') != std::string::npos) return std::nullopt;
  // Joining drops worktree when git_dir is absolute, so relative and absolute entries both come
  // out right.
  return worktree / fs::path(git_dir) / "index";
}

}  // namespace

std::map<std::string, std::string> index_file_env(const fs::path& index) {
  // Stays 0 when the variable is unset or starts with no number. With a count of 2, entries 0 and
  // 1 are kept, ours becomes number 2 and the new count is 3.
  size_t count = 0;
  if (const char* set = std::getenv("GIT_CONFIG_COUNT")) {
    std::string_view text = set;
    std::from_chars(text.data(), text.data() + text.size(), count);
  }
  return {{"GIT_INDEX_FILE", index.string()},
          {"GIT_CONFIG_COUNT", std::to_string(count + 1)},
          {"GIT_CONFIG_KEY_" + std::to_string(count), "index.sparse"},
          {"GIT_CONFIG_VALUE_" + std::to_string(count), "false"}};
}

std::vector<std::string> intent_to_add_all_args() { return {"add", "--sparse", "-A", "-N"}; }

ScratchIndex::ScratchIndex(const fs::path& worktree,
                           const std::function<std::string()>& git_path_of_index) {
  fs::path real;
  if (std::optional<fs::path> found = index_of_checkout(worktree)) {
    real = std::move(*found);
  } else {
    // Relative to the folder git ran in; absolute so that git finds the copy from there too.
    real = worktree / fs::path(trim(git_path_of_index()));
  }
  *this = of_index(real);
}

ScratchIndex ScratchIndex::of_index(const fs::path& index) {
  auto failed = [](const std::error_code& ec) {
    return Error("could not copy the index: " + os_error_text(ec.value()));
  };
  std::error_code ec;
  fs::path real = fs::absolute(index, ec);
  if (ec) throw failed(ec);
  ScratchIndex copy;
  copy.path_ = real;
  copy.path_ += "." + uuid_v4() + ".tolva-scratch";
  // A missing index is no error: exists gives false and leaves ec clear, so path_ names a file
  // that git has yet to write.
  bool exists = fs::exists(real, ec);
  if (!ec && exists) fs::copy_file(real, copy.path_, ec);
  // The copy keeps the index's time: git trusts an entry's file times only when they are older
  // than its index, so a copy stamped now would hide a file rewritten within the same tick.
  if (!ec && exists) fs::last_write_time(copy.path_, fs::last_write_time(real, ec), ec);
  if (ec) throw failed(ec);  // the destructor removes what was copied
  return copy;
}

ScratchIndex ScratchIndex::empty() {
  ScratchIndex index;
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  index.path_ = folder / ("tolva-" + uuid_v4() + ".index.tolva-scratch");
  return index;
}

ScratchIndex::~ScratchIndex() { remove(); }

ScratchIndex::ScratchIndex(ScratchIndex&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

ScratchIndex& ScratchIndex::operator=(ScratchIndex&& other) noexcept {
  if (this != &other) {
    // The file held so far must go before its path is overwritten, since nothing else remembers
    // it.
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void ScratchIndex::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  fs::remove(path_.string() + ".lock", ignored);
  path_.clear();
}

}  // namespace base
