// cv-client: the plain blocking load client of the benchmarks, run in its own process so that
// every target is measured by the same small program and nothing else shares its threads.
//
// It reads holding registers, either directly over Modbus TCP from a device or as `mb`
// operations over a WebSocket from a bridge (ours, the reference bridge or the Node.js one).
// Each connection has its own thread and keeps a fixed number of requests in flight: with one,
// a request is one send and one receive of the answer, the way a plain blocking client works.
// Connecting (and the WebSocket upgrade and `auth`) is done before the clock starts; all
// connections start together.
//
//   cv-client modbus -addr 127.0.0.1:5020 [-n 300 | -seconds 3] [-inflight 1] [-conns 1] [-count 10]
//   cv-client ws -addr 127.0.0.1:8547 -device 127.0.0.1:5020 [-token T] [-origin O] [-device-inflight K] [...same]
// (-device-inflight: the `inflight` member of every mb request, the bridge's requests in flight
// to the device)
//
// Prints one JSON line on standard output: {"answered":N,"seconds":S,"regs":"1,2,...","lat_ns":[...]},
// where regs are the registers of the first connection's latest answer and lat_ns holds every
// round trip when one request is in flight per connection (else it is empty).
// Fails (status 1, reason on standard error) on any wrong or missing answer; nothing waits
// longer than 10 seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  bool ws = false;
  std::string addr;
  std::string device;  // ws: the mb target host:port
  std::string token;
  std::string origin = "http://localhost:5173";
  int n = 300;          // requests per connection (when seconds is 0)
  double seconds = 0;   // > 0: run for this long instead of n requests
  int inflight = 1;
  int deviceInflight = 0;  // ws: the requests' `inflight` member; 0: left out
  int conns = 1;
  int count = 10;       // registers per read
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "cv-client: %s\n", why.c_str());
  std::exit(1);
}

bool SplitHostPort(const std::string& s, std::string* host, int* port) {
  auto c = s.rfind(':');
  if (c == std::string::npos) return false;
  *host = s.substr(0, c);
  *port = std::atoi(s.c_str() + c + 1);
  return *port > 0 && *port < 65536;
}

int Connect(const std::string& addr) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(addr, &host, &port)) Fail("bad address " + addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Fail("not an IPv4 address: " + host);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket failed");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};  // no answer within this is a failure, never a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Received bytes not yet used: buf[pos, size).
struct InBuf {
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
  size_t pos = 0, end = 0;
  size_t avail() const { return end - pos; }
  const uint8_t* data() const { return buf.data() + pos; }
  // Receives until at least n bytes are available; one recv when they all arrive together.
  bool need(int fd, size_t n) {
    if (avail() >= n) return true;
    if (pos + n > buf.size()) {
      std::memmove(buf.data(), buf.data() + pos, avail());
      end -= pos;
      pos = 0;
      if (n > buf.size()) buf.resize(n);
    }
    while (avail() < n) {
      ssize_t r = ::recv(fd, buf.data() + end, buf.size() - end, 0);
      if (r <= 0) return false;
      end += static_cast<size_t>(r);
    }
    return true;
  }
  void consume(size_t n) {
    pos += n;
    if (pos == end) pos = end = 0;
  }
};

// ---- Modbus TCP ----

struct ModbusConn {
  int fd;
  int count;
  uint16_t tid = 0;
  InBuf in;
  uint8_t frame[12];
  std::vector<uint8_t> last;  // the latest answer

  ModbusConn(int f, int c) : fd(f), count(c) {
    const uint8_t head[12] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    std::memcpy(frame, head, sizeof frame);
  }
  bool send() {
    ++tid;
    frame[0] = static_cast<uint8_t>(tid >> 8);
    frame[1] = static_cast<uint8_t>(tid);
    return SendAll(fd, frame, sizeof frame);
  }
  // The registers of the latest answer, as "1,2,3".
  std::string regs() const {
    std::string out;
    for (size_t i = 9; i + 1 < last.size(); i += 2) {
      if (!out.empty()) out += ',';
      out += std::to_string(last[i] << 8 | last[i + 1]);
    }
    return out;
  }
  // One answer: the read's answer has a known length.
  bool recv(std::string* why) {
    const size_t len = 9 + 2 * static_cast<size_t>(count);
    if (!in.need(fd, len)) return *why = "the device closed the connection or did not answer", false;
    const uint8_t* p = in.data();
    if (p[7] != 3 || p[8] != 2 * count) return *why = "unexpected Modbus answer", false;
    last.assign(p, p + len);
    in.consume(len);
    return true;
  }
};

// ---- WebSocket to a bridge ----

struct WsConn {
  int fd;
  std::string reqHead, reqTail;  // a request is reqHead + id + reqTail
  InBuf in;
  int id = 0;
  std::string frame;
  std::string last;  // the latest reply

  WsConn(int f, const Options& o) : fd(f) {
    std::string host;
    int port = 0;
    SplitHostPort(o.device, &host, &port);
    reqHead = "{\"id\":";
    reqTail = ",\"op\":\"mb\",\"host\":\"" + host + "\",\"port\":" + std::to_string(port) +
              ",\"unit\":1,\"fn\":3,\"addr\":0,\"count\":" + std::to_string(o.count) +
              (o.deviceInflight > 0 ? ",\"inflight\":" + std::to_string(o.deviceInflight) : std::string()) + "}";
  }

  // The upgrade; true on 101. A bridge at its session limit answers otherwise: the caller
  // tries again.
  bool upgrade(const Options& o) {
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + o.addr +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
                      o.origin + "\r\n\r\n";
    if (!SendAll(fd, req.data(), req.size())) return false;
    std::string head;
    char c;
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1) return false;
      head.push_back(c);
    }
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }

  bool sendText(std::string_view text) {
    frame.clear();
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(text.size() >> 8));
      frame.push_back(static_cast<char>(text.size() & 0xff));
    }
    static constexpr char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(key, 4);
    for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ key[i % 4]));
    return SendAll(fd, frame.data(), frame.size());
  }

  bool send() {
    std::string text = reqHead;
    text += std::to_string(++id);
    text += reqTail;
    return sendText(text);
  }

  // The payload of the next text frame (bridges answer with unmasked, unfragmented frames).
  bool readText(std::string* out, std::string* why) {
    if (!in.need(fd, 2)) return *why = "the bridge closed the connection or did not answer", false;
    size_t len = in.data()[1] & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (!in.need(fd, 4)) return *why = "the bridge closed the connection", false;
      len = static_cast<size_t>(in.data()[2]) << 8 | in.data()[3];
      head = 4;
    } else if (len == 127) {
      return *why = "unexpectedly long frame", false;
    }
    if (!in.need(fd, head + len)) return *why = "the bridge closed the connection", false;
    if ((in.data()[0] & 0x0f) != 1) return *why = "not a text frame", false;
    out->assign(reinterpret_cast<const char*>(in.data() + head), len);
    in.consume(head + len);
    return true;
  }

  bool recv(std::string* why) {
    if (!readText(&last, why)) return false;
    if (last.find("\"regs\":[") == std::string::npos) return *why = "unexpected reply: " + last, false;
    return true;
  }

  // The registers of the latest reply, as "1,2,3".
  std::string regs() const {
    size_t a = last.find("\"regs\":[");
    if (a == std::string::npos) return "";
    a += 8;
    return last.substr(a, last.find(']', a) - a);
  }

  bool auth(const std::string& token, std::string* why) {
    if (!sendText("{\"id\":0,\"op\":\"auth\",\"token\":\"" + token + "\"}")) return *why = "cannot send auth", false;
    std::string reply;
    if (!readText(&reply, why)) return false;
    if (reply.find("\"ok\":true") == std::string::npos) return *why = "auth refused: " + reply, false;
    return true;
  }
};

struct Result {
  int64_t answered = 0;
  std::vector<int64_t> lat;
  std::string err;
};

// One connection's run: `inflight` requests out, one more for every answer, until n are
// answered or the time is up.
template <typename C>
void Drive(C& c, const Options& o, Clock::time_point stopAt, Result* r) {
  const bool timed = o.seconds > 0;
  const int64_t total = timed ? INT64_MAX : o.n;
  if (o.inflight == 1) {
    r->lat.reserve(timed ? 1 << 16 : static_cast<size_t>(o.n));
    while (r->answered < total) {
      auto t0 = Clock::now();
      if (!c.send()) return void(r->err = "send failed");
      if (!c.recv(&r->err)) return;
      auto t1 = Clock::now();
      r->lat.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      ++r->answered;
      if (timed && t1 >= stopAt) return;
    }
    return;
  }
  int64_t sent = 0;
  for (; sent < o.inflight && sent < total; ++sent) {
    if (!c.send()) return void(r->err = "send failed");
  }
  bool stopping = false;
  while (r->answered < sent) {
    if (!c.recv(&r->err)) return;
    ++r->answered;
    if (timed && !stopping && Clock::now() >= stopAt) stopping = true;
    if (!stopping && sent < total) {
      if (!c.send()) return void(r->err = "send failed");
      ++sent;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: cv-client modbus|ws -addr HOST:PORT [-device HOST:PORT] [-token T] [-n N | -seconds S] [-inflight K] [-conns C] [-count R]");
  Options o;
  o.ws = std::string_view(argv[1]) == "ws";
  if (!o.ws && std::string_view(argv[1]) != "modbus") Fail("the first argument is modbus or ws");
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "-addr") o.addr = v;
    else if (k == "-device") o.device = v;
    else if (k == "-token") o.token = v;
    else if (k == "-origin") o.origin = v;
    else if (k == "-n") o.n = std::atoi(v);
    else if (k == "-seconds") o.seconds = std::atof(v);
    else if (k == "-inflight") o.inflight = std::atoi(v);
    else if (k == "-device-inflight") o.deviceInflight = std::atoi(v);
    else if (k == "-conns") o.conns = std::atoi(v);
    else if (k == "-count") o.count = std::atoi(v);
    else Fail("unknown flag " + std::string(k));
  }
  if (o.addr.empty() || (o.ws && o.device.empty())) Fail("-addr (and for ws -device) are needed");
  if (o.n < 1 || o.inflight < 1 || o.conns < 1 || o.count < 1 || o.count > 125) Fail("bad counts");

  // Connections first, each ready (upgraded, authenticated) before the clock starts.
  std::vector<int> fds;
  std::vector<std::unique_ptr<WsConn>> wss;
  std::vector<std::unique_ptr<ModbusConn>> mbs;
  for (int i = 0; i < o.conns; ++i) {
    int fd = -1;
    // A bridge whose previous sessions have not yet ended may refuse for a moment.
    for (int attempt = 0; attempt < 200; ++attempt) {
      fd = Connect(o.addr);
      if (fd >= 0 && !o.ws) break;
      if (fd >= 0) {
        auto w = std::make_unique<WsConn>(fd, o);
        if (w->upgrade(o)) {
          std::string why;
          if (!o.token.empty() && !w->auth(o.token, &why)) Fail(why);
          wss.push_back(std::move(w));
          break;
        }
        ::close(fd);
        fd = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) Fail("cannot connect to " + o.addr);
    fds.push_back(fd);
    if (!o.ws) mbs.push_back(std::make_unique<ModbusConn>(fd, o.count));
  }

  std::vector<Result> results(static_cast<size_t>(o.conns));
  std::latch start(o.conns + 1);
  std::vector<std::thread> threads;
  Clock::time_point t0, stopAt;
  std::atomic<bool> go{false};
  for (int i = 0; i < o.conns; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      while (!go.load(std::memory_order_acquire)) {
      }
      if (o.ws) {
        Drive(*wss[static_cast<size_t>(i)], o, stopAt, &results[static_cast<size_t>(i)]);
      } else {
        Drive(*mbs[static_cast<size_t>(i)], o, stopAt, &results[static_cast<size_t>(i)]);
      }
    });
  }
  start.arrive_and_wait();
  t0 = Clock::now();
  stopAt = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  go.store(true, std::memory_order_release);
  // With one connection the work runs on a thread as well, so every configuration measures
  // the same code path.
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) ::close(fd);

  int64_t answered = 0;
  std::string out;
  out.reserve(1 << 16);
  for (const auto& r : results) {
    if (!r.err.empty()) Fail(r.err);
    answered += r.answered;
  }
  // What the first connection read last, so that the caller can check every target answers alike.
  const std::string regs = o.ws ? wss[0]->regs() : mbs[0]->regs();
  out += "{\"answered\":" + std::to_string(answered) + ",\"seconds\":" + std::to_string(secs) + ",\"regs\":\"" + regs +
         "\",\"lat_ns\":[";
  bool first = true;
  for (const auto& r : results) {
    for (int64_t v : r.lat) {
      if (!first) out += ',';
      first = false;
      out += std::to_string(v);
    }
  }
  out += "]}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
