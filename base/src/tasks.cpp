/*
 * Runs tasks on threads that their owner joins, and logs what a task throws, because an exception
 * leaving a thread would end the process. TaskGroup starts one thread per task and pairs it with a
 * done flag, by which spawn finds the threads it can join early. ThreadPool keeps a fixed set of
 * threads that sleep on cv_ until a job or the stop flag arrives. Both guard their shared state
 * with mu_ and run tasks without holding it.
 */
#include "base/src/tasks.hpp"

#include "base/src/log.hpp"

namespace base {

namespace {
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logger().error("task failed: {}", e.what());
  } catch (...) {
    logger().error("task failed");
  }
}
}  // namespace

void TaskGroup::spawn(std::function<void()> task) {
  // A finished task's thread has only its exit left, so these joins are short; they run outside
  // the lock so that other spawns need not wait for them.
  for (auto& t : take_finished()) t.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // The thread starts inside the vector's storage, so a failed allocation leaves none behind.
  workers_.emplace_back(
      [task = std::move(task), done]() mutable {
        run_guarded(task);
        // The captures are destroyed before the flag is set, so a thread seen as done no longer
        // touches them. The release store pairs with the acquire load in take_finished.
        task = nullptr;
        done->store(true, std::memory_order_release);
      },
      done);
}

std::vector<std::thread> TaskGroup::take_finished() {
  std::vector<std::thread> finished;
  std::lock_guard lock(mu_);
  size_t kept = 0;
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].done->load(std::memory_order_acquire)) {
      finished.push_back(std::move(workers_[i].thread));
    } else {
      // Closes the gaps in order. The slot written to has already given up its thread, which
      // matters because assigning over a joinable std::thread terminates the process.
      if (kept != i) workers_[kept] = std::move(workers_[i]);
      ++kept;
    }
  }
  workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(kept), workers_.end());
  return finished;
}

void TaskGroup::join() {
  while (true) {
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) return;
      // Joining happens without the lock, so running tasks can still spawn; the next round picks
      // up what they added.
      workers.swap(workers_);
    }
    for (auto& w : workers) {
      if (w.thread.joinable()) w.thread.join();
    }
  }
}

size_t TaskGroup::size() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

ThreadPool::ThreadPool(size_t threads) {
  // With no worker, posted jobs would never run.
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // An empty queue gets past the wait only when stopping_ is set, so queued jobs are finished
      // before the workers leave.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_guarded(job);
  }
}

}  // namespace base
