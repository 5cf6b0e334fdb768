/*
 * Follows the two descriptors of one pipe through move, assignment, release and reset, asking the
 * system after the steps that matter whether each number is still open.
 */
#include "base/src/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace base {
namespace {

// F_GETFD only reads the descriptor's flags; EBADF is the failure that means it is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFdTest, ClosesWhatItHoldsExactlyOnce) {
  Pipe p;
  ASSERT_TRUE(make_pipe(p));
  int r = p.read.get(), w = p.write.get();
  EXPECT_TRUE(is_open(r));
  EXPECT_NE(::fcntl(r, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(w, F_GETFD) & FD_CLOEXEC, 0);

  UniqueFd moved = std::move(p.read);
  EXPECT_FALSE(p.read.valid());
  EXPECT_EQ(moved.get(), r);
  moved = std::move(p.write);  // closes r, holds w
  EXPECT_FALSE(is_open(r));
  EXPECT_EQ(moved.get(), w);

  int released = moved.release();
  EXPECT_FALSE(moved.valid());
  moved.reset();
  EXPECT_TRUE(is_open(released));  // released: the caller's to close
  { UniqueFd owner(released); }
  EXPECT_FALSE(is_open(released));
}

}  // namespace
}  // namespace base
