/*
 * Makes a close-on-exec pipe and gives each end to its owner.
 */
#include "base/src/fd.hpp"

#include <fcntl.h>

namespace base {

bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

}  // namespace base
