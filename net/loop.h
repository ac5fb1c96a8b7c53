// The bridge's event loop and its worker pool.
//
// One boost::asio::io_context carries every socket and timer of the hot path (the front door,
// the browser sessions, the Modbus TCP device lines). It is run by a small fixed number of
// threads (one by default), so handlers that share state run on a strand of their own. Work
// that blocks (a serial exchange, the OpenPLC upload, a name lookup, a file save) never runs
// on those threads: it goes to the worker pool, a fixed set of threads, and posts its outcome
// back to the strand that asked.
//
// A loop thread may look for more work for a short while before it sleeps (`spin`): it then
// polls the sockets without blocking, so that an answer that comes within that time is taken
// without the wake-up of a sleeping thread, at the cost of the CPU time spent looking. Zero
// (the default) sleeps as soon as nothing is ready.
//
// Threads: any thread may call Executor, Block, Stop and InLoop. The destructor stops the loop
// and the workers and joins them; it must not run on one of them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace net {

namespace asio = boost::asio;

class Loop {
 public:
  // The default size of the worker pool: the most blocking operations that run at once over
  // all sessions; more wait for a free worker in arrival order.
  static constexpr int kWorkers = 32;

  // The longest `spin` a loop thread may look for work before it sleeps.
  static constexpr std::chrono::microseconds kMaxSpin{1000};

  // Starts `threads` loop threads (at least 1) and a pool of `workers` threads (at least 1).
  // After the last handler that was ready, a loop thread polls for `spin` (0 to kMaxSpin)
  // before it blocks; each handler run within that time starts it again.
  explicit Loop(int threads = 1, int workers = kWorkers, std::chrono::microseconds spin = {});
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& Context() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  // Runs `job` on a worker thread. The job must not throw.
  void Block(std::function<void()> job);
  // Whether the calling thread is one of the loop's: a blocking call made there would stop
  // every session, so blocking fronts refuse it.
  bool InLoop() const;
  // Stops the loop threads (handlers not yet run are dropped) and lets the workers finish the
  // jobs they have. Safe to call more than once.
  void Stop();

 private:
  void run();

  const std::chrono::microseconds spin_;
  mutable asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool workers_;
  std::vector<std::thread> threads_;
};

}  // namespace net
