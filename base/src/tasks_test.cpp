// Task groups: finished threads are joined as the group goes on, running ones when it goes.
#include "base/src/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs the task in the group and waits until its body is over.
void run_and_wait(base::TaskGroup& group, std::function<void()> body) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> over = finished->get_future();
  group.spawn([finished, body = std::move(body)] {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{*finished};
    body();
  });
  over.wait();
}

TEST(TaskGroup, FinishedTasksDoNotPileUp) {
  base::TaskGroup group;
  for (int i = 0; i < 200; ++i) {
    run_and_wait(group, [i] {
      if (i % 50 == 0) throw std::runtime_error("a failing task still ends");
    });
  }
  // A thread that has just finished its body may still be on its way out; give it a moment.
  for (int round = 0; round < 500 && group.size() > 2; ++round) {
    std::this_thread::sleep_for(1ms);
    run_and_wait(group, [] {});
  }
  EXPECT_LE(group.size(), 2u);
}

TEST(TaskGroup, DestructionWaitsForARunningTask) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> finished{false};
  {
    base::TaskGroup group;
    group.spawn([opened, &finished] {
      opened.wait();
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    // Short tasks after it reap only what is over; the waiting one stays held.
    for (int i = 0; i < 20; ++i) run_and_wait(group, [] {});
    EXPECT_GE(group.size(), 1u);
    EXPECT_FALSE(finished);
    gate.set_value();
  }
  EXPECT_TRUE(finished);
}

TEST(TaskGroup, TasksMaySpawnIntoTheirOwnGroup) {
  // Each link starts the next from its own thread: a spawn never joins the thread it runs on,
  // and the group's end waits for links started while it was already waiting.
  std::atomic<int> links{0};
  std::function<void()> link;  // outlives the group, which every link uses
  {
    base::TaskGroup group;
    link = [&] {
      if (++links < 50) group.spawn(link);
    };
    group.spawn(link);
  }
  EXPECT_EQ(links, 50);
}

}  // namespace
