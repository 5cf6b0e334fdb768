// Whether a run holds a session's lock, asked from this process and another.
#include "tolva-core/src/session/run_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/testing/forked_holder.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_core::session {
namespace {

namespace fs = std::filesystem;

class RunLockTest : public base::testing::HomeTest {
 protected:
  void SetUp() override { id_ = store_.create_session(std::string("work")).id; }

  SessionManager store_;
  std::string id_;
};

// Whether a run holds a session's lock is asked without taking it, from any process.
TEST_F(RunLockTest, TheLockIsSeenHeldWithoutBeingTaken) {
  const fs::path dir = store_.sessions_dir();
  EXPECT_FALSE(RunLock::held(dir, id_));
  {
    auto lock = RunLock::try_take(dir, id_);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(RunLock::held(dir, id_));
    EXPECT_EQ(RunLock::held_ids(dir), std::set<std::string>{id_});
    EXPECT_TRUE(RunLock::held(dir, id_));  // asking took nothing
  }
  EXPECT_FALSE(RunLock::held(dir, id_));
  EXPECT_TRUE(RunLock::held_ids(dir).empty());
  for (std::string_view bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(RunLock::held(dir, bad));
  base::testing::ForkedHolder other([&] {
    auto lock = RunLock::try_take(dir, id_);
    return lock && new RunLock(std::move(*lock));
  });
  EXPECT_TRUE(other.taken());
  EXPECT_TRUE(RunLock::held(dir, id_));
  EXPECT_FALSE(RunLock::try_take(dir, id_));
  other.kill();
  EXPECT_FALSE(RunLock::held(dir, id_));
}

}  // namespace
}  // namespace tolva_core::session
