#pragma once
// tolva_core::converge outside writes: what changed in the repository's other checkouts (the main
// checkout and the other worktrees) while a fix pass ran in one worktree.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolva_core::converge {

// The state of every other checkout of a worktree's repository, taken before a fix pass, so
// that afterwards the files that changed there can be named. It reads only: nothing it finds is
// reverted. Checkouts git cannot describe (a missing folder, a failed status) are left out.
class OutsideState {
 public:
  // The main checkout and every linked worktree git lists for `worktree`'s repository, apart
  // from `worktree` itself: the status of each and a hash of each file it lists as changed.
  static OutsideState capture(const std::filesystem::path& worktree);

  // The files whose state differs from the capture, as absolute paths in byte order: changed,
  // added, removed or restored since, in any of the captured checkouts.
  std::vector<std::string> changed_since() const;

 private:
  struct Checkout {
    std::filesystem::path root;
    std::map<std::string, std::string> dirty;  // path in the checkout -> its status and hash
  };
  static bool describe(Checkout& checkout);

  std::vector<Checkout> checkouts_;
};

}  // namespace tolva_core::converge
