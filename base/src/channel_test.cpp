// Channels, one-shots, task groups and the thread pool.
#include "base/src/channel.hpp"

#include <gtest/gtest.h>

#include "base/src/tasks.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Channel, CloseStillDeliversWhatIsBuffered) {
  base::Channel<int> ch(4);
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  // Closing leaves the queue alone: 3 is refused, yet 1 and 2 still come out in order. Once it is
  // empty, recv_for answers Closed at once, without using up its 10ms.
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.recv_for(10ms).error(), base::RecvError::Closed);
}

TEST(Channel, BoundedSendWaitsForRoomAndReceiveTimesOut) {
  auto ch = std::make_shared<base::Channel<int>>(1);
  EXPECT_EQ(ch->recv_for(20ms).error(), base::RecvError::Timeout);
  ASSERT_TRUE(ch->send(1));
  // The one slot still holds 1, so this send gives up and its 2 is dropped. The producer therefore
  // starts at 2, and the sum is 1 + 2 + ... + 100 = 5050 with nothing counted twice.
  EXPECT_FALSE(ch->send_until(2, std::chrono::steady_clock::now() + 20ms));
  base::TaskGroup tasks;
  tasks.spawn([ch] {
    for (int i = 2; i <= 100; ++i) ch->send(i);
    ch->close();
  });
  int sum = 0;
  while (auto v = ch->recv()) sum += *v;
  EXPECT_EQ(sum, 5050);
}

TEST(OneShot, FirstValueWinsAndCloseWakesWaiters) {
  base::OneShot<std::string> shot;
  EXPECT_EQ(shot.wait_for(10ms).error(), base::RecvError::Timeout);
  EXPECT_TRUE(shot.set("a"));
  EXPECT_FALSE(shot.set("b"));
  EXPECT_EQ(shot.wait(), "a");
  base::OneShot<int> never;
  // Either order works: a close that comes before the wait is remembered.
  std::thread t([&] { never.close(); });
  EXPECT_EQ(never.wait(), std::nullopt);
  t.join();
}

TEST(ThreadPool, RunsEveryJobWithItsResult) {
  std::vector<std::future<int>> results;
  {
    // The inner scope destroys the pool before any result is read.
    base::ThreadPool pool(3);
    for (int i = 0; i < 20; ++i) results.push_back(pool.submit([i] { return i * i; }));
  }
  int sum = 0;
  for (auto& r : results) sum += r.get();
  // 0² + 1² + ... + 19² = 19·20·39/6 = 2470.
  EXPECT_EQ(sum, 2470);
}

}  // namespace
