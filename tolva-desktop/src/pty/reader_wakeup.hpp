#pragma once
// ReaderWakeup: an eventfd that wakes a terminal's reader thread from its poll.

#include <cstdint>

#include "base/src/fd.hpp"

namespace tolva_desktop::pty {

// Wakes a reader so that it stops even while the terminal still has writers (a job the shell left
// behind), or when the page took output.
class ReaderWakeup {
 public:
  ReaderWakeup();
  int fd() const { return fd_.get(); }
  void signal(uint64_t count = 1);
  // The sum of the counts signalled since the last take; 0 when none.
  uint64_t take();

 private:
  base::UniqueFd fd_;
};

}  // namespace tolva_desktop::pty
