// The few socket calls cv-ref-bridge makes, one implementation per platform (chosen by CMake):
// ref_bridge_posix.cpp on epoll and BSD sockets, ref_bridge_windows.cpp on Winsock and select.
// One thread uses them; nothing here is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace refnet {

// A socket: a file descriptor on Linux, a SOCKET on Windows.
using Sock = std::intptr_t;
inline constexpr Sock kNone = -1;

// Prepares the socket library; false when it cannot be used.
bool Start();

// A listening socket on 127.0.0.1:port, or kNone.
Sock Listen(uint16_t port);
// The next connection waiting on `ln` (with TCP_NODELAY), or kNone. Never waits.
Sock Accept(Sock ln);
// A connection to ipv4:port, made while waiting (loopback only), with TCP_NODELAY; kNone when
// it cannot be made.
Sock Connect(const char* ipv4, uint16_t port);
void Close(Sock s);

// Sends what can go at once: the count sent (0 when nothing can go now), or -1 on a failure.
long SendNow(Sock s, const char* data, std::size_t n);
// Sends all of it, waiting where it must (a device's small requests).
void SendAll(Sock s, const char* data, std::size_t n);
// What has arrived, without waiting: the count received, 0 at the end of the stream, -1 on a
// failure, kNothingYet when nothing is there.
inline constexpr long kNothingYet = -2;
long RecvNow(Sock s, char* into, std::size_t n);

// The sockets the loop waits on: for reading always, for writing while `write` is set.
void Watch(Sock s);
void WatchWrite(Sock s, bool write);
void Forget(Sock s);

struct Event {
  Sock sock;
  bool readable;  // also at the end of the stream or on a failure
  bool writable;
};
// Waits until one or more watched sockets are ready; their count, written to evs.
int Wait(Event* evs, int max);

// SHA-1 of the text (the WebSocket handshake's accept key).
std::array<uint8_t, 20> Sha1(std::string_view text);

}  // namespace refnet
