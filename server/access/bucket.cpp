/*
 * Limits how often something may happen by working out the refill from elapsed time whenever it is
 * asked, with no timer. Empty at rate 0.5, a bucket holds 0 + 2 * 0.5 = 1 token after two seconds,
 * and take() grants again.
 */
#include "server/access/bucket.h"

#include <algorithm>

namespace server {

bucket::bucket(double rate, double burst, ClockFunc now)
    : now_(now ? std::move(now) : ClockFunc([] { return net::Clock::now(); })),
      tokens_(burst),
      rate_(rate),
      burst_(burst),
      last_(now_()) {}

double bucket::availableLocked(net::TimePoint now) const {
  double seconds = std::chrono::duration<double>(now - last_).count();
  // take() moves last_ back beforehand, but tokensForTest() does not, so negative time must count
  // as none here.
  if (seconds < 0) seconds = 0;
  return std::min(burst_, tokens_ + seconds * rate_);
}

bool bucket::take() {
  std::scoped_lock lock(mu_);
  net::TimePoint now = now_();
  if (now < last_) {  // a clock that went back adds nothing and takes nothing
    last_ = now;
  }
  double available = availableLocked(now);
  if (available < 1) return false;
  tokens_ = available - 1;
  last_ = now;
  return true;
}

double bucket::tokensForTest() {
  std::scoped_lock lock(mu_);
  return availableLocked(now_());
}

}  // namespace server
