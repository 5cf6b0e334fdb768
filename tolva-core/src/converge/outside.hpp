#pragma once
// tolva_core::converge outside writes: what changed in the repository's other checkouts (the main
// checkout and the other worktrees) and in the git state they all share while a fix pass ran in
// one worktree.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_core::converge {

// The state of every other checkout of a worktree's repository, and of what steers git in all of
// them, taken before a fix pass, so that afterwards what changed there can be named. It reads
// only: nothing it finds is reverted. Checkouts git cannot describe (a missing folder, a failed
// status) are left out.
class OutsideState {
 public:
  // The main checkout and every linked worktree git lists for `worktree`'s repository, apart
  // from `worktree` itself: the status of each, a key of each file it lists as changed, and for
  // the main checkout of each ignored file git lists one by one (not whole ignored folders); the
  // HEAD of each and the repository's refs (tags too) but the worktree's own branch; and, for
  // every checkout `worktree` included, the common git folder's `config`, `hooks/` and `info/`,
  // and each registered worktree's `config.worktree`.
  static OutsideState capture(const std::filesystem::path& worktree);

  // What differs from the capture, as absolute paths in byte order: files changed, added,
  // removed or restored since in any of the captured checkouts, and the git files (a HEAD, a
  // ref under the common folder's refs/, the configuration, a hook) that changed.
  std::vector<std::string> changed_since() const;

  // The capture as text, kept with a run's in-flight mark so that a process that dies during
  // the pass leaves it to the next start; none for text that does not read as one.
  std::string to_text() const;
  static std::optional<OutsideState> from_text(std::string_view text);

 private:
  struct Checkout {
    std::filesystem::path root;
    bool main = false;
    std::map<std::string, std::string> dirty;  // path in the checkout -> its status and key
  };
  static bool describe(Checkout& checkout);
  // The shared git state: absolute name -> key.
  std::map<std::string, std::string> git_state() const;

  std::filesystem::path worktree_;
  std::filesystem::path own_root_;
  std::filesystem::path common_;  // empty outside a repository
  std::vector<Checkout> checkouts_;
  std::map<std::string, std::string> git_;
};

}  // namespace tolva_core::converge
