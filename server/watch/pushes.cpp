// The push limit of a session: latest values win while they wait.

#include "server/watch/pushes.h"

#include <algorithm>

namespace server::watch {

namespace {
constexpr auto kWindow = std::chrono::seconds(1);
constexpr auto kRoomCheck = std::chrono::milliseconds(20);  // how often a full queue is looked at again
}  // namespace

Pushes::Pushes(boost::asio::any_io_executor strand, int perSecond, std::function<bool()> room,
               std::function<bool(std::string)> write)
    : perSecond_(std::max(1, perSecond)), room_(std::move(room)), write_(std::move(write)), timer_(strand) {}

void Pushes::Put(uint64_t id, std::string message) {
  if (stopped_) return;
  auto [it, fresh] = waiting_.insert_or_assign(id, std::move(message));
  if (fresh) order_.push_back(id);
  pump();
}

void Pushes::Drop(uint64_t id) {
  if (waiting_.erase(id) != 0) std::erase(order_, id);
}

void Pushes::Stop() {
  stopped_ = true;
  waiting_.clear();
  order_.clear();
  timer_.cancel();
}

void Pushes::pump() {
  if (stopped_ || armed_) return;
  while (!order_.empty()) {
    const net::TimePoint now = net::Clock::now();
    while (!sent_.empty() && sent_.front() + kWindow <= now) sent_.pop_front();
    if (static_cast<int>(sent_.size()) >= perSecond_) return later(sent_.front() + kWindow - now);
    if (!room_()) return later(kRoomCheck);
    const uint64_t id = order_.front();
    order_.pop_front();
    auto it = waiting_.find(id);
    std::string message = std::move(it->second);
    waiting_.erase(it);
    sent_.push_back(now);
    if (!write_(std::move(message))) return Stop();
  }
}

void Pushes::later(net::Duration d) {
  armed_ = true;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->armed_ = false;
    if (!ec) self->pump();
  });
}

}  // namespace server::watch
