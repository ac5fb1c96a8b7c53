// The bridge's central object. One Server per process owns the settings it was started with,
// the pairing store, the Modbus TCP pool, the serial port pool, the bridge-wide pairing-code
// limiter, the count of open browser sessions and the listening socket.
//
// Threads: the Server owns the event loop (`loop`). The front door accepts on it, serves each
// HTTP connection on a strand of its own and calls ServeHTTP there; each browser session then
// runs on that strand (session.h). Blocking operations run on the loop's workers. Serve blocks
// its caller (the main thread) until Close, which any thread may call. There is no Server-wide
// lock: the fields fixed after Listen are read freely, `sessions` is atomic, `lastScan` is
// guarded by `scanMu`, the list of open sessions by `liveMu_`, and every component guards itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/logger.h"
#include "modbus/pdu.h"
#include "modbus/tcp.h"
#include "net/conn.h"
#include "net/http.h"
#include "net/ip.h"
#include "net/loop.h"

namespace modbus {
class Pool;
class TCPClient;
}
namespace ws {
class Conn;
}
namespace server::watch {
class Hub;
}

namespace server {

inline constexpr const char* kName = "Corvane Voza";
inline constexpr const char* kVersion = "1.1.0";
inline constexpr int kDefaultPort = 8547;

// JSON values built for replies: records keep their member order; result maps are built with
// their keys inserted in ascending order.
using Json = nlohmann::ordered_json;

// ---- settings file (config.json) ----

struct Config {
  int64_t Port = 0;
  std::vector<std::string> Allow;
  std::vector<std::string> Origins;
  int64_t Connections = 0;  // plain HTTP connections open at once; 0: kDefaultHTTPConns
};

// The most that `connections` in config.json may ask for.
inline constexpr int64_t kMaxHTTPConns = 10000;

// Reads config.json in `dir`. A missing file gives an empty Config and no error.
base::Result<Config> LoadConfig(const std::string& dir);
// Writes config.json in `dir` (creating the folder, 0700), keys port, allow, origins, empty
// ones left out, two-blank indentation, no final line end, the file 0600.
base::Result<> SaveConfig(const std::string& dir, int64_t port, const std::vector<std::string>& allow,
                          const std::vector<std::string>& origins);
// The same with every setting of `cfg`; `connections` follows `origins`, left out when 0.
base::Result<> SaveConfig(const std::string& dir, const Config& cfg);
// The limit on plain HTTP connections that `cfg` asks for: its `connections`, or
// kDefaultHTTPConns when that is 0 or unusable (IgnoredSettings says why).
int64_t HTTPConnLimit(const Config& cfg);

// One line for each entry of `allow` or `origins` that the bridge passes over, saying which
// and why, for the log at start-up: `config.json: "bogus" in allow is ignored: not an IP ...`.
std::vector<std::string> IgnoredSettings(const Config& cfg);

// ---- request records shared by the dispatch and the operations ----

// A device address: TCP host and port, or a serial port with speed and parity.
struct Target {
  std::string Host;
  int64_t Port = 0;
  std::string Serial;
  int64_t Baud = 0;
  std::string Parity;
  std::string Framing;  // how a TCP device is spoken to: "tcp" (or empty) or "rtu"
};

// The port, or 502 when it is 0.
int64_t defPort(int64_t port);

// A request's `framing`: empty or "tcp" (Modbus TCP), "rtu" (RTU frames over TCP), in any
// letter case; anything else is a bad request.
base::Result<modbus::Framing> ParseFraming(std::string_view text);

struct scanReq {
  std::string CIDR;
  int64_t Port = 0;
  int64_t Unit = 0;
  int64_t TimeoutMs = 0;
  std::string Framing;  // "tcp" (or empty) or "rtu"
};

struct Device {
  std::string IP;
  int64_t Port = 0;
  bool Modbus = false;
  std::string Vendor;
  std::string Product;
  std::string Revision;
};

struct ScanResult {
  std::vector<Device> devices;  // ascending address order
  int64_t scanned = 0;          // addresses collected and probed
};

struct openplcReq {
  std::string URL;
  std::string User;
  std::string Pass;
  std::string Name;
  std::string Description;
  std::string ST;
  bool Start = false;
  int64_t TimeoutSec = 0;
};

// Carried by every error of openplcUpload (find it with As<openplcSteps>()): the steps the
// upload had done when it stopped.
struct openplcSteps {
  std::vector<std::string> steps;
};

// One network interface address as the operating system lists it (for the scan's own-network
// rule). Tests pass their own lists.
struct InterfaceAddr {
  std::string name;
  bool up = false;
  bool loopback = false;
  net::IP ip;       // the interface address
  bool hasMask = false;
};

// A Modbus TCP request that has passed every step before device traffic: its pooled client
// and the bounded unit, time limit and retry count.
struct tcpCall {
  std::shared_ptr<modbus::TCPClient> client;
  uint8_t unit = 0;
  net::Duration timeout{};
  int retries = 0;
};

// What one session keeps of the Modbus TCP device it named last: the same IP address and port
// again skip the target rule and the pool's lookup (neither can give another answer while the
// pool still holds that client). For one thread.
struct tcpTarget {
  std::string host;  // as the request gave it; kept only for an IP address
  int64_t port = 0;  // as the request gave it
  modbus::Framing framing = modbus::Framing::TCP;
  std::shared_ptr<modbus::TCPClient> client;
  uint64_t mark = 0;  // the pool's mark when client was got
};

class pairing;
class bucket;
class serialPool;
class session;

// The environment variable that sets how many threads run the event loop (1 to 8; 1 when unset).
inline constexpr const char* kThreadsEnv = "CORVANE_VOZA_THREADS";
// For tests only: the sign-in time in milliseconds instead of 30 s.
inline constexpr const char* kSignInLimitEnv = "CV_SIGN_IN_LIMIT_MS";

// Browser sessions open at once, and how many of them may be sessions that have not signed in.
inline constexpr int32_t kMaxSessions = 16;
inline constexpr int32_t kMaxUnsignedSessions = 8;
// Plain HTTP connections open at once, unless config.json says otherwise (`connections`).
inline constexpr int64_t kDefaultHTTPConns = 64;
// The environment variable that sets how long, in microseconds, a loop thread looks for more
// work before it sleeps (0 to 1000; kSpinDefault when unset).
inline constexpr const char* kSpinEnv = "CORVANE_VOZA_SPIN_US";
inline constexpr int kSpinDefault = 50;

using LookupFunc = std::function<base::Result<std::vector<net::IP>>(std::string_view host, net::Duration limit)>;

// The one error value for a device address that the target rule refuses.
extern const base::Error& errNotLocal;

class Server {
 public:
  // Loads pairings.json from `dir`, creates the pools (with their reapers) and the pairing
  // limiter. Never fails. `log` may be null: then log lines go to standard error.
  static std::unique_ptr<Server> New(std::string dir, int64_t port, std::vector<std::string> allow,
                                     std::vector<std::string> origins, std::shared_ptr<base::Logger> log);
  ~Server();

  // Listens on 127.0.0.1:port (IPv4 loopback only).
  base::Result<> Listen();
  bool Listening() const;
  // Accepts connections on the loop and blocks the calling thread (never a loop thread) until
  // Close; returns "use of closed network connection" (net::ErrClosed) then, or "not
  // listening" at once.
  base::Error Serve();
  int64_t Port() const { return port; }
  // Closes the listener, every Modbus TCP connection, every serial port and every session's
  // connection, without waiting for the exchanges running on them: those end with an error.
  // Makes Serve return. Safe from any thread, also from the signal watcher while sessions run.
  void Close();
  // Forgets the pairing of exactly this site, or all when empty, and saves the store; returns
  // the save's error.
  base::Result<> Forget(const std::string& site);

  // The HTTP front door (http.cpp). Runs on the connection's strand and never blocks.
  void ServeHTTP(net::http::ResponseWriter& w, const net::http::Request& r);

  // Access policy (security.cpp).
  bool OriginAllowed(std::string_view origin) const;
  bool TargetAllowed(const net::IP& ip) const;
  // The dial address ("192.168.1.10:502", "[fe80::1]:502") for what the user typed, or an error;
  // a refused address is always errNotLocal itself.
  base::Result<std::string> resolve(std::string_view host, int64_t port) const;

  // Device operations.
  // The Modbus operation on a serial port (Modbus RTU): bounds, unit check, the pooled port and
  // the exchange. Blocks: for a worker thread.
  base::Result<modbus::Response> modbusSerial(const std::string& serialName, int64_t baud, const std::string& parity,
                                              int64_t unit, const modbus::Request& req, int64_t timeoutMs,
                                              int64_t retries);  // modbus_op.cpp
  // The steps of the Modbus operation for a Modbus TCP device before anything is sent:
  // bounds, unit check, resolve and pool lookup; the session then submits the request to the
  // client. With `last`, a target equal to the one kept there is taken from it, and a target
  // given as an IP address is kept there. Blocks only to look up a host name. `framing` is
  // the request's text ("tcp", "rtu" or empty); `inflight` the requests the page would like
  // out at once on this device (0 or 1: one at a time).
  base::Result<tcpCall> modbusTCP(const std::string& host, int64_t port, int64_t unit, int64_t timeoutMs,
                                  int64_t retries, tcpTarget* last = nullptr, std::string_view framing = "",
                                  int64_t inflight = 0);  // modbus_op.cpp
  // With RTU framing the probes speak RTU frames over TCP.
  base::Result<ScanResult> scan(const std::string& cidr, int64_t port, int64_t unit, int64_t timeoutMs,
                                modbus::Framing framing = modbus::Framing::TCP);  // scan.cpp
  base::Result<Json> openplcUpload(const std::string& url, const std::string& user, const std::string& pass,
                                   const std::string& name, const std::string& description, const std::string& st,
                                   bool start, int64_t timeoutSec);  // openplc.cpp

  // Starts a browser session on an upgraded connection; it runs on the connection's strand
  // and gives its place in `sessions` back when it ends (session.cpp). Call on that strand.
  void session(std::shared_ptr<ws::Conn> c, std::string origin);

  // ---- fields; those above `sessions` are fixed once Listen has been called ----
  // The event loop and its workers: created first and let go of last, so that nothing running
  // on it outlives what it uses.
  std::unique_ptr<net::Loop> loop;
  Config cfg;        // as passed to New: port exactly as passed, Allow, Origins
  std::string dir;   // the settings folder
  int64_t port = 0;  // the port to listen on: as passed, or 8547 for 0
  std::unique_ptr<pairing> pair;
  std::unique_ptr<modbus::Pool> pool;   // idle limit 60 s
  std::unique_ptr<serialPool> serial;
  std::unique_ptr<watch::Hub> watches;  // the watched values of every session
  std::shared_ptr<base::Logger> Log;
  std::function<void(const std::string& code, const std::string& origin)> ShowCode;
  // Called after a pair_finish that left no code open (paired, or too many wrong tries), so the
  // code's notice can be taken down. May be empty.
  std::function<void()> CodeGone;
  bool NoDevOrigins = false;

  // Plain HTTP connections open at once (sessions not counted): kDefaultHTTPConns, or the
  // setting's value.
  int64_t httpConns = kDefaultHTTPConns;

  std::atomic<int32_t> sessions{0};
  // Open sessions that have not signed in (counted from the upgrade until `authed`).
  std::atomic<int32_t> unsignedSessions{0};
  std::mutex scanMu;
  net::TimePoint lastScan{};  // guarded by scanMu
  // One OpenPLC upload per runtime at a time: the checked addresses with an upload under way.
  std::mutex openplcMu;
  std::condition_variable openplcDone;      // signalled whenever an upload gives its runtime up
  std::set<std::string> openplcBusy;        // guarded by openplcMu
  std::unique_ptr<bucket> pairLimit;

  // ---- hooks, replaced by tests before Listen ----
  LookupFunc lookup;                                        // name lookup; default net::LookupIP
  std::function<net::TimePoint()> now;                      // monotonic clock for the scan cooldown
  std::function<std::vector<InterfaceAddr>()> interfaces;   // this computer's interface addresses
  net::Duration openplcPoll = std::chrono::seconds(1);      // pause between compile-log polls
  net::Duration openplcSecond = std::chrono::seconds(1);    // length of one "second" of the compile time limit
  net::Duration sessionIdle = std::chrono::minutes(10);     // a session without a message for this long ends
  net::Duration signInLimit = std::chrono::seconds(30);     // a session neither signed in nor pairing for this long ends
  std::function<net::TimePoint()> sessionNow;               // clock of the per-session request limit; null: steady clock
  int watchPushes = 50;                                     // messages a session pushes in any second, at most

 private:
  friend class session;
  Server() = default;
  bool hostAllowed(std::string_view host) const;  // security.cpp
  void accept();
  // Sessions come and go from their own strands; Close reaches every open one.
  void sessionStarted(const std::shared_ptr<server::session>& ss);
  void sessionEnded(server::session* ss);

  struct Front;                   // the acceptor and what Serve waits on (server.cpp)
  std::shared_ptr<Front> front_;  // set by New; the acceptor opened by Listen
  std::mutex liveMu_;
  std::map<server::session*, std::weak_ptr<server::session>> live_;  // guarded by liveMu_
};

}  // namespace server
