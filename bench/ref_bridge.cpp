// cv-ref-bridge: the leanest bridge that carries an `mb` read from a WebSocket to Modbus TCP
// and back, as the reference the benchmark holds our bridge against. Built for the benchmark
// only and never shipped: one thread, one event loop, no origin, host, pairing, rate or target
// checks, no time limits, and only reads (function codes 1 to 4) with a flat scan of the
// message for its fields. The sockets are the platform's part (ref_bridge_net.h): epoll on
// Linux, select on Windows.
//
// Towards devices it behaves as our bridge does: one connection per device address, shared by
// every session, with one request at a time on it (the others wait in line), so the figures
// compare the cost of the bridging and not two ways of using a device.
//
//   cv-ref-bridge PORT      listens on 127.0.0.1:PORT, path ignored
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bench/ref_bridge_net.h"

namespace {

using refnet::Sock;

struct Client {
  Sock fd;
  bool upgraded = false;
  bool dead = false;
  std::string in, out;
};

struct Pending {
  std::shared_ptr<Client> client;
  std::string id;  // the request's id, as its JSON text
  uint8_t fn;
  uint16_t count;
  std::string frame;  // the Modbus TCP request, transaction id filled in when sent
};

struct Device {
  Sock fd = refnet::kNone;
  uint16_t tid = 0;
  bool busy = false;
  Pending current;
  std::deque<Pending> queue;
  std::string in;
};

std::unordered_map<Sock, std::shared_ptr<Client>> clients;
std::unordered_map<Sock, Device*> deviceByFd;
std::unordered_map<std::string, Device*> devices;

void WriteOut(Client& c, std::string_view bytes) {
  if (c.dead) return;
  if (c.out.empty()) {
    long w = refnet::SendNow(c.fd, bytes.data(), bytes.size());
    if (w == static_cast<long>(bytes.size())) return;
    if (w < 0) w = 0;
    bytes.remove_prefix(static_cast<size_t>(w));
    refnet::WatchWrite(c.fd, true);
  }
  c.out.append(bytes);
}

void SendText(Client& c, std::string_view text) {
  std::string f;
  f.reserve(text.size() + 4);
  f.push_back(static_cast<char>(0x81));
  if (text.size() < 126) {
    f.push_back(static_cast<char>(text.size()));
  } else {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xff));
  }
  f.append(text);
  WriteOut(c, f);
}

// Calls f(key, value) for every member of a flat JSON object in one pass; a value is the text
// of a number or a string with its quotes (no escapes, no nesting: what cv-client sends).
template <typename F>
void Members(std::string_view m, F f) {
  size_t i = 0;
  while ((i = m.find('"', i)) != std::string_view::npos) {
    size_t ke = m.find('"', i + 1);
    if (ke == std::string_view::npos) return;
    std::string_view key = m.substr(i + 1, ke - i - 1);
    size_t vs = m.find_first_not_of(" :", ke + 1);
    if (vs == std::string_view::npos) return;
    size_t ve = m[vs] == '"' ? m.find('"', vs + 1) + 1 : m.find_first_of(",}", vs);
    if (ve == std::string_view::npos || ve == 0) return;
    f(key, m.substr(vs, ve - vs));
    i = ve;
  }
}

long Num(std::string_view v) {
  long n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

void SendNext(Device& d) {
  if (d.busy || d.queue.empty()) return;
  d.current = std::move(d.queue.front());
  d.queue.pop_front();
  d.busy = true;
  ++d.tid;
  d.current.frame[0] = static_cast<char>(d.tid >> 8);
  d.current.frame[1] = static_cast<char>(d.tid);
  refnet::SendAll(d.fd, d.current.frame.data(), d.current.frame.size());
}

Device* DeviceFor(std::string_view host, int port) {
  std::string key = std::string(host) + ":" + std::to_string(port);
  auto it = devices.find(key);
  if (it != devices.end()) return it->second;
  Sock fd = refnet::Connect(std::string(host).c_str(), static_cast<uint16_t>(port));  // waits: loopback only
  if (fd == refnet::kNone) return nullptr;
  auto* d = new Device;
  d->fd = fd;
  devices[key] = d;
  deviceByFd[fd] = d;
  refnet::Watch(fd);
  return d;
}

void OnMessage(const std::shared_ptr<Client>& c, std::string_view msg) {
  std::string_view id = "null", op, host;
  long port = 502, fn = 3, addr = 0, count = 1, unit = 1;
  Members(msg, [&](std::string_view k, std::string_view v) {
    if (k == "id") id = v;
    else if (k == "op") op = v;
    else if (k == "host") host = v.size() >= 2 ? v.substr(1, v.size() - 2) : v;
    else if (k == "port") port = Num(v);
    else if (k == "unit") unit = Num(v);
    else if (k == "fn") fn = Num(v);
    else if (k == "addr") addr = Num(v);
    else if (k == "count") count = Num(v);
  });
  if (op != "\"mb\"") {
    SendText(*c, "{\"id\":" + std::string(id) + ",\"ok\":true,\"result\":{}}");
    return;
  }
  Device* d = DeviceFor(host, static_cast<int>(port));
  if (d == nullptr) {
    SendText(*c, "{\"id\":" + std::string(id) + ",\"ok\":false,\"error\":\"cannot reach the PLC\",\"code\":\"io\"}");
    return;
  }
  Pending p{c, std::string(id), static_cast<uint8_t>(fn), static_cast<uint16_t>(count), std::string(12, '\0')};
  const uint8_t f[12] = {0, 0, 0, 0, 0, 6, static_cast<uint8_t>(unit), static_cast<uint8_t>(fn),
                         static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr),
                         static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  std::memcpy(p.frame.data(), f, sizeof f);
  d->queue.push_back(std::move(p));
  SendNext(*d);
}

// The next request in line goes out before this answer's reply is written, so that the device
// works on it meanwhile.
void OnAnswer(Device& d, const uint8_t* pdu, size_t n) {
  Pending p = std::move(d.current);
  d.busy = false;
  SendNext(d);
  std::string r = "{\"id\":" + p.id;
  if (n >= 2 && (pdu[0] & 0x80) == 0 && n >= 2u + pdu[1]) {
    r += ",\"ok\":true,\"result\":{";
    if (p.fn == 3 || p.fn == 4) {
      r += "\"regs\":[";
      for (size_t i = 0; i + 1 < pdu[1]; i += 2) {
        if (i) r += ',';
        r += std::to_string(pdu[2 + i] << 8 | pdu[3 + i]);
      }
    } else {
      r += "\"bits\":[";
      for (uint16_t i = 0; i < p.count && i / 8 < pdu[1]; ++i) {
        if (i) r += ',';
        r += (pdu[2 + i / 8] >> (i % 8) & 1) ? '1' : '0';
      }
    }
    r += "]}}";
  } else {
    r += ",\"ok\":false,\"error\":\"the PLC answered with an exception\",\"code\":\"exception\"}";
  }
  SendText(*p.client, r);
}

void OnDeviceReadable(Device& d) {
  char tmp[4096];
  long r = refnet::RecvNow(d.fd, tmp, sizeof tmp);
  if (r <= 0) {
    if (r == refnet::kNothingYet) return;
    std::fprintf(stderr, "cv-ref-bridge: a device closed its connection\n");
    std::exit(1);
  }
  d.in.append(tmp, static_cast<size_t>(r));
  while (d.in.size() >= 7) {
    const auto* h = reinterpret_cast<const uint8_t*>(d.in.data());
    size_t len = static_cast<size_t>(h[4] << 8 | h[5]);
    if (d.in.size() < 6 + len) break;
    OnAnswer(d, h + 7, len - 1);
    d.in.erase(0, 6 + len);
  }
}

std::string AcceptKey(std::string_view key) {
  std::string s = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::array<uint8_t, 20> md = refnet::Sha1(s);
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < md.size(); i += 3) {
    const uint32_t b = md[i] << 16 | md[i + 1] << 8 | (i + 2 < md.size() ? md[i + 2] : 0);
    out += digits[b >> 18 & 63];
    out += digits[b >> 12 & 63];
    out += digits[b >> 6 & 63];
    out += i + 2 < md.size() ? digits[b & 63] : '=';
  }
  return out;
}

void CloseClient(Sock fd) {
  auto it = clients.find(fd);
  if (it == clients.end()) return;
  it->second->dead = true;
  refnet::Forget(fd);
  refnet::Close(fd);
  clients.erase(it);
}

void OnClientReadable(const std::shared_ptr<Client>& c) {
  char tmp[16384];
  long r = refnet::RecvNow(c->fd, tmp, sizeof tmp);
  if (r <= 0) {
    if (r == refnet::kNothingYet) return;
    CloseClient(c->fd);
    return;
  }
  c->in.append(tmp, static_cast<size_t>(r));
  if (!c->upgraded) {
    size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string_view head(c->in.data(), end);
    size_t k = head.find("Sec-WebSocket-Key: ");
    if (k == std::string_view::npos) return CloseClient(c->fd);
    k += 19;
    std::string_view key = head.substr(k, head.find("\r\n", k) - k);
    WriteOut(*c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n");
    c->upgraded = true;
    c->in.erase(0, end + 4);
  }
  size_t pos = 0;
  for (;;) {
    const auto* p = reinterpret_cast<uint8_t*>(c->in.data()) + pos;
    size_t have = c->in.size() - pos;
    if (have < 6) break;
    size_t len = p[1] & 0x7f, head = 2;
    if (len == 126) {
      len = static_cast<size_t>(p[2] << 8 | p[3]);
      head = 4;
    } else if (len == 127) {
      return CloseClient(c->fd);
    }
    if (have < head + 4 + len) break;
    const uint8_t* mask = p + head;
    std::string msg(reinterpret_cast<const char*>(p + head + 4), len);
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<char>(msg[i] ^ mask[i % 4]);
    pos += head + 4 + len;
    uint8_t op = p[0] & 0x0f;
    if (op == 8) return CloseClient(c->fd);
    if (op == 1) OnMessage(c, msg);
  }
  c->in.erase(0, pos);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cv-ref-bridge PORT\n");
    return 2;
  }
  Sock ln = refnet::Start() ? refnet::Listen(static_cast<uint16_t>(std::atoi(argv[1]))) : refnet::kNone;
  if (ln == refnet::kNone) {
    std::fprintf(stderr, "cv-ref-bridge: cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  refnet::Watch(ln);
  refnet::Event evs[64];
  for (;;) {
    int n = refnet::Wait(evs, 64);
    for (int i = 0; i < n; ++i) {
      Sock fd = evs[i].sock;
      if (fd == ln) {
        Sock c = refnet::Accept(ln);
        if (c == refnet::kNone) continue;
        clients[c] = std::make_shared<Client>(Client{c});
        refnet::Watch(c);
      } else if (auto d = deviceByFd.find(fd); d != deviceByFd.end()) {
        OnDeviceReadable(*d->second);
      } else if (auto it = clients.find(fd); it != clients.end()) {
        auto c = it->second;  // stays alive while its messages are handled
        if (evs[i].writable) {
          long w = refnet::SendNow(fd, c->out.data(), c->out.size());
          if (w > 0) c->out.erase(0, static_cast<size_t>(w));
          if (c->out.empty()) refnet::WatchWrite(fd, false);
        }
        if (evs[i].readable) OnClientReadable(c);
      }
    }
  }
}
