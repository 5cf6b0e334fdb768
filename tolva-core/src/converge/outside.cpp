#include "tolva-core/src/converge/outside.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/lines.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/worktree/git.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using worktree::git_list;
using worktree::run_git;

// At most this many files of one git folder (hooks/, info/) are compared.
constexpr size_t kMaxFolderFiles = 5000;

fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// What is known of a file that is not read (a link out of the checkout, a FIFO, one over the
// size cap): a write to it still changes its size or its time.
std::string unreadable_mark(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "unreadable";
  return fmt::format("unreadable {} {} {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

// The hash of a file under `root`, "absent", or its unreadable mark.
std::string content_key(const fs::path& root, const std::string& relative) {
  try {
    if (auto hashed = base::hash_worktree_file(root, relative)) return std::move(*hashed);
    return "absent";
  } catch (const std::exception&) {
    return unreadable_mark(root / relative);
  }
}

// A text that changes when a file of the git folder `root` does: its mode and its bytes; a
// symbolic link by its target, never followed.
std::string file_key(const fs::path& root, const std::string& relative) {
  const fs::path path = root / relative;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    return ec ? "link" : "link " + target.string();
  }
  return fmt::format("{:o} {}", st.st_mode, content_key(root, relative));
}

// The file that holds a checkout's HEAD: in its `.git` folder, or in the folder its `.git` file
// points at.
fs::path head_file(const fs::path& root) {
  const fs::path dot_git = root / ".git";
  std::error_code ec;
  if (fs::is_regular_file(dot_git, ec)) {
    try {
      if (auto text = base::read_worktree_file(root, ".git")) {
        const std::string line = base::trim(*text);
        if (line.starts_with("gitdir:")) {
          fs::path dir(base::trim(std::string_view(line).substr(7)));
          return (dir.is_absolute() ? dir : root / dir) / "HEAD";
        }
      }
    } catch (const std::exception&) {
    }
  }
  return dot_git / "HEAD";
}

// Each file under the git folder's `folder`, not following links, by its key.
void add_folder(const fs::path& common, const std::string& folder,
                std::map<std::string, std::string>& state) {
  std::error_code ec;
  fs::recursive_directory_iterator it(common / folder,
                                      fs::directory_options::skip_permission_denied, ec);
  size_t files = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    if (++files > kMaxFolderFiles) break;
    state[base::lossy_utf8(it->path().native())] =
        file_key(common, it->path().lexically_relative(common).string());
  }
}

struct Listed {
  fs::path root;
  std::string head;    // "<commit> <branch>" or "<commit> detached"
  std::string branch;  // refs/heads/..., empty when detached
};

// The checkouts `git worktree list` names for the repository of `folder`, the main one first.
std::optional<std::vector<Listed>> list_checkouts(const fs::path& folder,
                                                  const std::string& git_dir = {}) {
  std::vector<std::string> args{"-c",   "core.quotePath=false", "worktree",
                                "list", "--porcelain",          "-z"};
  if (!git_dir.empty()) args.insert(args.begin(), git_dir);
  std::optional<std::vector<std::string>> listing = git_list(folder, args);
  if (!listing) return std::nullopt;
  std::vector<Listed> out;
  std::string commit;
  for (const std::string& field : *listing) {
    if (field.starts_with("worktree ")) {
      out.push_back(Listed{canonical_or_self(field.substr(9)), "", ""});
      commit.clear();
    } else if (out.empty()) {
      continue;
    } else if (field.starts_with("HEAD ")) {
      commit = field.substr(5);
      out.back().head = commit + " detached";
    } else if (field.starts_with("branch ")) {
      out.back().branch = field.substr(7);
      out.back().head = commit + " " + out.back().branch;
    }
  }
  return out;
}

}  // namespace

bool OutsideState::describe(Checkout& checkout) {
  std::vector<std::string> args{
      "-c", "core.quotePath=false",  "status",       "--porcelain=v1",
      "-z", "--untracked-files=all", "--no-renames", "--ignore-submodules=none"};
  // Ignored files one by one (a `.env`), a wholly ignored folder (a build tree) as one entry.
  if (checkout.main) args.emplace_back("--ignored=matching");
  std::optional<std::vector<std::string>> status = git_list(checkout.root, args);
  if (!status) return false;
  for (const std::string& entry : *status) {
    // "XY path"
    if (entry.size() < 4) continue;
    std::string path = entry.substr(3);
    if (entry.starts_with("!!") && path.ends_with('/')) continue;
    checkout.dirty[path] = entry.substr(0, 2) + " " + content_key(checkout.root, path);
  }
  return true;
}

std::map<std::string, std::string> OutsideState::git_state() const {
  std::map<std::string, std::string> state;
  if (common_.empty()) return state;
  auto name = [](const fs::path& path) { return base::lossy_utf8(path.native()); };
  // The other checkouts' HEADs and every ref but the worktree's own branch: a commit made
  // elsewhere, a tag.
  std::string own_branch;
  // Asked of the common folder itself: the worktree's own `.git` may have been pointed elsewhere.
  const std::string git_dir = "--git-dir=" + common_.string();
  if (std::optional<std::vector<Listed>> listed = list_checkouts(common_, git_dir)) {
    for (const Listed& checkout : *listed) {
      if (checkout.root == own_root_) {
        own_branch = checkout.branch;
      } else {
        state[name(head_file(checkout.root))] = checkout.head;
      }
    }
  } else {
    state[name(common_ / "worktrees")] = "unlisted";
  }
  // Every ref, tags too: a tag named like a branch shadows it for the user's own git.
  worktree::GitOutput refs =
      run_git(common_, {git_dir, "for-each-ref", "--format=%(objectname) %(refname)", "refs"});
  if (refs.success) {
    for (std::string_view line : base::split_lines(refs.out)) {
      size_t blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      std::string ref(line.substr(blank + 1));
      if (ref != own_branch) state[name(common_ / ref)] = std::string(line.substr(0, blank));
    }
  } else {
    state[name(common_ / "refs")] = "unlisted";
  }
  // What every checkout's git reads: configuration (hooksPath, fsmonitor, aliases), hooks, and
  // the excludes and attributes of info/.
  state[name(common_ / "config")] = file_key(common_, "config");
  state[name(common_ / "config.worktree")] = file_key(common_, "config.worktree");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(common_ / "worktrees", ec)) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    const std::string file = "worktrees/" + entry.path().filename().string() + "/config.worktree";
    state[name(common_ / file)] = file_key(common_, file);
  }
  add_folder(common_, "hooks", state);
  add_folder(common_, "info", state);
  return state;
}

OutsideState OutsideState::capture(const fs::path& worktree) {
  OutsideState state;
  state.worktree_ = worktree;
  state.own_root_ = canonical_or_self(worktree);
  std::optional<std::vector<Listed>> listed = list_checkouts(worktree);
  if (!listed) return state;
  worktree::GitOutput common =
      run_git(worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (common.success) state.common_ = canonical_or_self(base::trim(common.out));
  for (size_t i = 0; i < listed->size(); ++i) {
    const fs::path& root = (*listed)[i].root;
    if (root == state.own_root_) continue;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;  // a pruned worktree
    Checkout checkout{root, i == 0, {}};
    if (describe(checkout)) state.checkouts_.push_back(std::move(checkout));
  }
  state.git_ = state.git_state();
  return state;
}

std::vector<std::string> OutsideState::changed_since() const {
  std::vector<std::string> changed;
  for (const Checkout& before : checkouts_) {
    Checkout now{before.root, before.main, {}};
    if (!describe(now)) continue;
    auto report = [&](const std::string& path) {
      changed.push_back(base::lossy_utf8((before.root / path).native()));
    };
    for (const auto& [path, was] : before.dirty) {
      auto it = now.dirty.find(path);
      if (it == now.dirty.end() || it->second != was) report(path);
    }
    for (const auto& [path, is] : now.dirty) {
      if (!before.dirty.contains(path)) report(path);
    }
  }
  const std::map<std::string, std::string> now = git_state();
  for (const auto& [name, was] : git_) {
    auto it = now.find(name);
    if (it == now.end() || it->second != was) changed.push_back(name);
  }
  for (const auto& [name, is] : now) {
    if (!git_.contains(name)) changed.push_back(name);
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

namespace {

// Paths need not be UTF-8, so the text is a run of length-prefixed fields ("<bytes>:<text>"),
// each byte as it was.
constexpr std::string_view kTextTag = "outside 1;";

void put(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

struct Fields {
  std::string_view rest;
  bool ok = true;
  std::string_view next() {
    size_t colon = rest.find(':');
    size_t size = 0;
    if (!ok || colon == std::string_view::npos || colon == 0 || colon > 12) {
      ok = false;
      return {};
    }
    for (char c : rest.substr(0, colon)) {
      if (c < '0' || c > '9') {
        ok = false;
        return {};
      }
      size = size * 10 + static_cast<size_t>(c - '0');
    }
    if (rest.size() - colon - 1 < size) {
      ok = false;
      return {};
    }
    std::string_view field = rest.substr(colon + 1, size);
    rest.remove_prefix(colon + 1 + size);
    return field;
  }
  size_t count() {
    std::string_view field = next();
    if (field.empty() || field.size() > 9 ||
        field.find_first_not_of("0123456789") != std::string_view::npos) {
      ok = false;
      return 0;
    }
    size_t n = 0;
    for (char c : field) n = n * 10 + static_cast<size_t>(c - '0');
    return n;
  }
};

void put_map(std::string& out, const std::map<std::string, std::string>& map) {
  put(out, std::to_string(map.size()));
  for (const auto& [key, value] : map) {
    put(out, key);
    put(out, value);
  }
}

std::map<std::string, std::string> read_map(Fields& in) {
  std::map<std::string, std::string> map;
  for (size_t n = in.count(); in.ok && n > 0; --n) {
    std::string key(in.next());
    map[key] = std::string(in.next());
  }
  return map;
}

}  // namespace

std::string OutsideState::to_text() const {
  std::string out(kTextTag);
  put(out, worktree_.native());
  put(out, own_root_.native());
  put(out, common_.native());
  put(out, std::to_string(checkouts_.size()));
  for (const Checkout& checkout : checkouts_) {
    put(out, checkout.root.native());
    put(out, checkout.main ? "1" : "0");
    put_map(out, checkout.dirty);
  }
  put_map(out, git_);
  return out;
}

std::optional<OutsideState> OutsideState::from_text(std::string_view text) {
  if (!text.starts_with(kTextTag)) return std::nullopt;
  Fields in{text.substr(kTextTag.size())};
  OutsideState state;
  state.worktree_ = std::string(in.next());
  state.own_root_ = std::string(in.next());
  state.common_ = std::string(in.next());
  for (size_t n = in.count(); in.ok && n > 0; --n) {
    Checkout checkout;
    checkout.root = std::string(in.next());
    checkout.main = in.next() == "1";
    checkout.dirty = read_map(in);
    state.checkouts_.push_back(std::move(checkout));
  }
  state.git_ = read_map(in);
  if (!in.ok || !in.rest.empty()) return std::nullopt;
  return state;
}

}  // namespace tolva_core::converge
