#include "net/lookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/os.h"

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

std::string GaiText(int rc, int saved_errno) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_AGAIN:
      return "temporary failure in name resolution";
    case EAI_SYSTEM: {
      return base::ErrnoText(saved_errno);
    }
    default:
      return base::SystemText(gai_strerror(rc));
  }
}

}  // namespace

base::Result<std::vector<IP>> SystemLookup(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) {
    return base::Err(fmt::format("lookup {}: no such host", host));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  errno = 0;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Err(fmt::format("lookup {}: {}", host, GaiText(rc, errno)));
  std::vector<IP> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(IP::V4(static_cast<uint32_t>(ntohl(a->sin_addr.s_addr))));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &a->sin6_addr, 16);
      std::string zone;
      if (a->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        zone = if_indextoname(a->sin6_scope_id, name) != nullptr ? std::string(name) : std::to_string(a->sin6_scope_id);
      }
      out.push_back(IP::V6(b, std::move(zone)));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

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
