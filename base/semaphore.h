// A counting semaphore on a mutex and a condition variable, for any thread.
//
// std::counting_semaphore (and the stop callbacks of std::stop_token waits, which use one) can
// lose a wake-up in the C++ library we build with where the platform has no futex, as on
// Windows: a release that finds the count already positive skips the notify while a waiter is
// about to sleep, and that waiter then sleeps for ever. This one cannot: the count and the wait
// share one lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace base {

class Semaphore {
 public:
  explicit Semaphore(size_t count) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until the count is above zero, then takes one.
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ > 0; });
    count_--;
  }
  // Takes one if the count is above zero, without waiting.
  bool try_acquire() {
    std::scoped_lock lock(mu_);
    if (count_ == 0) return false;
    count_--;
    return true;
  }
  void release() {
    {
      std::scoped_lock lock(mu_);
      count_++;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_;  // guarded by mu_
};

}  // namespace base
