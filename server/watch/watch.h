// Watched values: the bridge reads what pages watch, for every page at once, and tells each
// page what changed. The Hub keeps one device group per device (a Modbus TCP address and unit,
// or a serial port with its settings and unit); a group holds the watches of every session on
// that device, and when some are due it plans the fewest block reads that cover them (see
// planner.h), reads them one at a time through the device's own line (Modbus TCP) or on a
// worker (serial), and hands each watch its part. What a session then does with the messages
// (its push limit) is the session's business (pushes.h).
//
// Threads: any thread may call Add, Remove and CloseAll; mu_ guards the maps. Each group is a
// state machine on a strand of its own: its watches, timer, memory of the device's map and the
// read in progress live there. Sinks are called on that strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "modbus/tcp.h"
#include "net/conn.h"
#include "server/watch/planner.h"

namespace server {
class Server;
}

namespace server::watch {

// The fewest and most milliseconds between readings of one watch, and the default.
inline constexpr int64_t kMinEveryMs = 50;
inline constexpr int64_t kMaxEveryMs = 3'600'000;
inline constexpr int64_t kDefaultEveryMs = 1000;

// A checked watch: where, what, how often, and each read's time limit and retries.
struct Params {
  std::string addr;  // Modbus TCP: the dial address ("192.168.1.10:502"); empty for a serial port
  modbus::Framing framing = modbus::Framing::TCP;  // how addr is spoken to
  std::string serial;
  int64_t baud = 0;
  std::string parity;
  uint8_t unit = 0;
  Range range;
  net::Duration every{};
  net::Duration timeout{};
  int retries = 0;
};

// Gets a ready message for the page (values or stale) of watch `id`; called on the group's
// strand, so it must be quick and must not block.
using Sink = std::function<void(uint64_t id, std::string message)>;

class Hub {
 public:
  explicit Hub(Server& srv);
  ~Hub();  // closes every group
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts watching; the first reading is due at once. Returns the watch's id (never 0).
  uint64_t Add(const Params& params, Sink sink);
  // Stops a watch. A reading already under way may still call its sink once.
  void Remove(uint64_t id);
  // Stops every watch (the bridge stops).
  void CloseAll();
  // The number of device groups (for tests).
  size_t Devices();

  // Settings, read by groups made after they are set: ranges this close merge into one read,
  // and watches due within `together` of the first ride on the same reads.
  Gaps gaps;
  net::Duration together = std::chrono::milliseconds(5);

 private:
  struct group;

  Server& srv_;
  std::mutex mu_;
  uint64_t nextId_ = 0;                                   // guarded by mu_
  std::map<std::string, std::shared_ptr<group>> groups_;  // by device key; guarded by mu_
  std::map<uint64_t, std::shared_ptr<group>> byWatch_;    // guarded by mu_
  std::map<group*, size_t> counts_;                       // watches per group; guarded by mu_
};

}  // namespace server::watch
