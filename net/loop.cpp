#include "net/loop.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace net {

Loop::Loop(int threads, int workers, std::chrono::microseconds spin)
    : spin_(std::clamp(spin, std::chrono::microseconds::zero(), kMaxSpin)),
      io_(std::max(threads, 1)),
      guard_(io_.get_executor()),
      workers_(static_cast<size_t>(std::max(workers, 1))) {
  const int n = std::max(threads, 1);
  threads_.reserve(n);
  for (int i = 0; i < n; i++) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          run();
          return;
        } catch (...) {
          // A handler must not throw; if one does, the loop goes on with the next.
        }
      }
    });
  }
}

void Loop::run() {
  if (spin_.count() == 0) {
    io_.run();
    return;
  }
  using clock = std::chrono::steady_clock;
  while (io_.run_one() != 0) {  // sleeps until a handler has run; 0 once stopped
    auto until = clock::now() + spin_;
    while (clock::now() < until) {
      if (io_.poll() != 0) {
        until = clock::now() + spin_;
      } else if (io_.stopped()) {
        return;
      }
    }
  }
}

Loop::~Loop() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  workers_.join();
}

void Loop::Block(std::function<void()> job) { asio::post(workers_, std::move(job)); }

bool Loop::InLoop() const { return io_.get_executor().running_in_this_thread(); }

void Loop::Stop() {
  guard_.reset();
  io_.stop();
  workers_.stop();
}

}  // namespace net
