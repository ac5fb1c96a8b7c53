// The operating system's TCP sockets behind one small interface, used by net/ only (Conn,
// Listener, Dial build their deadlines and errors on it). socket_posix.cpp implements it with
// BSD sockets and poll, socket_windows.cpp with Winsock 2 and WSAPoll.
//
// Error codes are errno values on both platforms: Winsock's own codes are translated where an
// errno value with the same meaning exists, so that error texts and callers read the same.
// Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/ip.h"

struct sockaddr;  // the system's socket address

namespace net::sys {

using Socket = std::intptr_t;  // a descriptor on POSIX, a SOCKET on Windows
inline constexpr Socket kNoSocket = -1;

// An address and port in the form the rest of net/ uses. A zone is an interface name or index.
struct Endpoint {
  IP ip;
  uint16_t port = 0;
};

// Starts the socket library once per process (Winsock 2 on Windows; nothing on POSIX). Open
// and the name lookup call it themselves.
void Start();

// The system's own words for an error code, with a lower-case first letter
// ("connection refused").
std::string ErrorText(int code);

bool IsAgain(int code);          // nothing to read or no room to write now
bool IsInterrupted(int code);    // a signal interrupted the call: try again
bool IsInProgress(int code);     // a non-blocking connect goes on in the background
bool IsAborted(int code);        // a connection gave up before accept took it: try again
bool IsOutOfResources(int code); // out of descriptors or buffers for a moment

// Each returns 0 or an error code.
int Open(const Endpoint& e, Socket* out);  // a stream socket for e's family, non-blocking, not inherited
int Connect(Socket s, const Endpoint& e);  // 0, an in-progress code, or a failure
int ConnectResult(Socket s);               // the outcome of a connect that was in progress
int Bind(Socket s, const Endpoint& e);     // with address reuse, as a listener wants it
int Listen(Socket s, int backlog);
int Accept(Socket ln, Socket* out, Endpoint* peer);  // the new socket non-blocking, not inherited
int Recv(Socket s, std::span<uint8_t> buf, size_t* n);  // never waits; *n == 0: end of stream
int Send(Socket s, std::span<const uint8_t> data, size_t* n);  // never waits
int SetNoDelay(Socket s, bool on);
int SetKeepAlive(Socket s, bool on);
int LocalEndpoint(Socket s, Endpoint* out);
int PeerEndpoint(Socket s, Endpoint* out);
void SetNonBlocking(Socket s);
int ResetOnClose(Socket s);  // Close then resets the connection rather than ending the stream

// Waits until `s` can be read (or written, with `write`) or `timeout_ns` has passed; *ready
// tells which. An error or hang-up counts as ready: the next call reports it.
int Poll(Socket s, bool write, int64_t timeout_ns, bool* ready);

void ShutdownBoth(Socket s);   // wakes other threads' waits on s; the socket stays allocated
void ShutdownWrite(Socket s);  // sends the end of stream, reading goes on
void Close(Socket s);

// The address and port in a system socket address (IPv4, or IPv6 with its zone); a zero
// Endpoint for any other family. The lookup and the interface list use it too.
Endpoint FromSockAddr(const ::sockaddr* sa);

// Lets Close of a Listener wake an Accept that waits on another thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int error() const { return error_; }  // 0 when it could be made
  void Wake();
  // Waits until `ln` has a connection to accept or Wake was called. 0 or an error code.
  int WaitReadable(Socket ln);

 private:
  std::intptr_t a_ = -1, b_ = -1;  // the platform's wake channel, if it needs one
  std::atomic<bool> woken_{false};
  int error_ = 0;
};

}  // namespace net::sys
