#pragma once
// base::TaskGroup and base::ThreadPool: threads that are always joined by their owner.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace base {

// Threads started for one owner. The destructor (or join()) waits for all of them, so a task
// never outlives what it uses. A long-lived group joins the threads of finished tasks as it goes,
// so it holds only those still running. An exception escaping a task is logged and dropped.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join(); }

  // Joins the threads whose task is over, then starts one for this task. A task may spawn into
  // its own group: its own thread is still running, so it is never among those joined.
  void spawn(std::function<void()> task);
  // Waits until no task is left, including those that running tasks spawn meanwhile. Never
  // called from one of the group's own tasks.
  void join();
  // The threads not yet joined: the running ones and those finished since the last spawn.
  size_t size();

 private:
  struct Worker {
    Worker(std::function<void()> body, std::shared_ptr<std::atomic<bool>> over)
        : thread(std::move(body)), done(std::move(over)) {}
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set once the task and its captures are gone
  };
  std::vector<std::thread> take_finished();

  std::mutex mu_;
  std::vector<Worker> workers_;
};

// A fixed number of worker threads taking jobs in order. The destructor runs what is queued and
// joins the workers.
class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  void post(std::function<void()> job);

  template <class Fn>
  auto submit(Fn&& fn) -> std::future<std::invoke_result_t<Fn>> {
    using R = std::invoke_result_t<Fn>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<Fn>(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace base
