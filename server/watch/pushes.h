// The messages a session pushes to its page without a request (watched values), under a limit:
// at most `perSecond` in any second, and only while the page's write queue has room, so that
// pushes never hold up the replies to requests. While a message waits, a newer one for the
// same watch replaces it (the page wants the latest values, not every one); what waits is thus
// one message a watch at most. Waiting ones go out oldest first.
//
// Threads: a Pushes lives on its session's strand; every member is called there, and its timer
// runs there.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/conn.h"

namespace server::watch {

class Pushes : public std::enable_shared_from_this<Pushes> {
 public:
  // `room` says whether the page's write queue takes a push now; `write` writes one, or says
  // (false) that the page has gone, and then nothing more is sent.
  Pushes(boost::asio::any_io_executor strand, int perSecond, std::function<bool()> room,
         std::function<bool(std::string)> write);

  // Sends the message for watch `id` now, or keeps it (replacing the one waiting for `id`).
  void Put(uint64_t id, std::string message);
  // Forgets what waits for `id`.
  void Drop(uint64_t id);
  // Sends nothing more.
  void Stop();
  // Messages waiting (for tests).
  size_t Waiting() const { return waiting_.size(); }

 private:
  void pump();
  void later(net::Duration d);

  const int perSecond_;
  const std::function<bool()> room_;
  const std::function<bool(std::string)> write_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  bool stopped_ = false;
  std::map<uint64_t, std::string> waiting_;  // by watch
  std::deque<uint64_t> order_;               // watches in waiting_, oldest first
  std::deque<net::TimePoint> sent_;          // when the pushes of the last second went out
};

}  // namespace server::watch
