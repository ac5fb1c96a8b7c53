#include "net/lookup.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace net {

namespace {

// One lookup handed to a worker. The caller and the worker share it; whoever is last frees it.
struct Job {
  std::string host;
  Resolver resolver;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::vector<IP>>> result;  // guarded by mu
  bool abandoned = false;                                // guarded by mu: the caller gave up
};

// Reused worker threads for blocking lookups: a worker is started only when none is idle, and
// at most kMaxWorkers exist; further lookups queue (and time out in their callers if the
// workers stay stuck in a resolver that hangs).
class LookupPool {
 public:
  static LookupPool& Get() {
    // Never destroyed: workers may still be inside the resolver when the process exits.
    static LookupPool* pool = new LookupPool;
    return *pool;
  }

  // False when no worker could be started and none exists to take the job.
  bool Submit(std::shared_ptr<Job> job) {
    std::scoped_lock lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ > 0 || workers_ >= kMaxWorkers) {
      cv_.notify_one();
      return true;
    }
    try {
      std::thread([this] { run(); }).detach();
      ++workers_;
    } catch (const std::exception&) {
      if (workers_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr int kMaxWorkers = 32;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      {
        std::scoped_lock jl(job->mu);
        if (job->abandoned) {
          lock.lock();
          continue;
        }
      }
      base::Result<std::vector<IP>> r = base::Err("lookup failed");
      try {
        r = job->resolver(job->host);
      } catch (const std::exception& e) {
        r = base::Err(fmt::format("lookup {}: {}", job->host, e.what()));
      } catch (...) {
        r = base::Err(fmt::format("lookup {}: failed", job->host));
      }
      {
        std::scoped_lock jl(job->mu);
        job->result = std::move(r);
      }
      job->cv.notify_all();
      job.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  int workers_ = 0;                         // guarded by mu_
  int idle_ = 0;                            // guarded by mu_
};

}  // namespace

base::Result<std::vector<IP>> LookupIP(std::string_view host, Duration limit, Resolver resolver) {
  const std::string name(host);
  auto job = std::make_shared<Job>();
  job->host = name;
  job->resolver = std::move(resolver);
  // A limit beyond a day is as good as none, and keeps the deadline from overflowing.
  const TimePoint deadline = Clock::now() + std::min<Duration>(limit, std::chrono::hours(24));
  if (!LookupPool::Get().Submit(job)) return base::Err(fmt::format("lookup {}: cannot start the lookup", name));

  std::optional<base::Result<std::vector<IP>>> got;
  {
    std::unique_lock lock(job->mu);
    if (!job->cv.wait_until(lock, deadline, [&] { return job->result.has_value(); })) {
      job->abandoned = true;
      return base::Err(base::Error::Wrap(fmt::format("lookup {}: i/o timeout", name), ErrTimeout));
    }
    got = std::move(job->result);
  }
  if (!*got) return std::unexpected(got->error());

  // Keep the resolver's order, dropping repeats (the system lists an address once per
  // socket type and protocol it could serve).
  std::vector<IP> out;
  out.reserve(got->value().size());
  for (auto& ip : got->value()) {
    if (!ip.valid()) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  if (out.empty()) return base::Err(fmt::format("lookup {}: no such host", name));
  return out;
}

base::Result<std::vector<IP>> LookupIP(std::string_view host, Duration limit) {
  return LookupIP(host, limit, SystemLookup);
}

}  // namespace net
