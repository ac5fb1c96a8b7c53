/*
 * Refills lazily: take() turns the time since its last call into tokens, so no timer is needed.
 */
#include "server/bucket.h"

#include <algorithm>

namespace server {

bucket::bucket(double rate, double burst, ClockFunc now)
    : now_(now ? std::move(now) : ClockFunc([] { return net::Clock::now(); })),
      tokens_(burst),
      rate_(rate),
      burst_(burst),
      last_(now_()) {}

bool bucket::take() {
  std::scoped_lock lock(mu_);
  net::TimePoint now = now_();
  double seconds = std::chrono::duration<double>(now - last_).count();
  // A clock that steps back would otherwise give a negative refill and take tokens away.
  if (seconds < 0) seconds = 0;
  tokens_ = std::min(burst_, tokens_ + seconds * rate_);
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

double bucket::tokensForTest() {
  std::scoped_lock lock(mu_);
  return tokens_;
}

}  // namespace server
