#pragma once
// base::Channel and base::OneShot: how threads hand values to each other.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

namespace base {

enum class RecvError { Timeout, Closed };

// A multi-producer, multi-consumer queue. Bounded (send waits while `capacity` values are queued)
// or unbounded (capacity 0). Closing wakes everyone: later sends fail, while receivers still get
// what is buffered before they see the close. Share it through a std::shared_ptr.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // False (and the value dropped) when the channel is closed.
  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Like send, but gives up at the deadline; false when closed or still full.
  template <class Clock, class Dur>
  bool send_until(T value, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_until(lock, deadline, [&] {
          return closed_ || capacity_ == 0 || queue_.size() < capacity_;
        })) {
      return false;
    }
    if (closed_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The next value; none once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  template <class Clock, class Dur>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); })) {
      return std::unexpected(RecvError::Timeout);
    }
    auto v = pop_locked();
    if (!v) return std::unexpected(RecvError::Closed);
    return std::move(*v);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  size_t capacity_;
  bool closed_ = false;
};

// One value, set once, waited for by anyone. close() without a value makes waiters see Closed
// (the sender went away).
template <class T>
class OneShot {
 public:
  // False when a value was already set or the one-shot was closed.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_ || closed_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // The value (a copy), or none when closed without one.
  std::optional<T> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || closed_; });
    return value_;
  }

  template <class Clock, class Dur>
  std::expected<T, RecvError> wait_until(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return value_.has_value() || closed_; })) {
      return std::unexpected(RecvError::Timeout);
    }
    if (!value_) return std::unexpected(RecvError::Closed);
    return *value_;
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

  bool is_set() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace base
