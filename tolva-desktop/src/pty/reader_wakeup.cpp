/*
 * Keeps a running count in an eventfd, which polls readable from a nonzero signal() until take()
 * empties it.
 */
#include "tolva-desktop/src/pty/reader_wakeup.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/src/error.hpp"
#include "base/src/files.hpp"

namespace tolva_desktop::pty {

ReaderWakeup::ReaderWakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) throw base::Error(base::os_error_text(errno));
}

void ReaderWakeup::signal(uint64_t count) {
  // The kernel adds to the counter: signals of 3 and 5 before a take give 8.
  ssize_t ignored = ::write(fd_.get(), &count, sizeof count);
  (void)ignored;
}

uint64_t ReaderWakeup::take() {
  uint64_t count = 0;
  // One read returns the whole sum and resets it; at zero, EFD_NONBLOCK makes it fail instead of
  // blocking, hence 0.
  return ::read(fd_.get(), &count, sizeof count) == sizeof count ? count : 0;
}

}  // namespace tolva_desktop::pty
