// The network scan: finds Modbus TCP devices on a small IPv4 network, either one the user
// typed or this computer's own networks. Server::scan (declared in server.h) is the entry
// point: it blocks the worker thread that calls it while its probes run on the server's loop,
// each an asynchronous state machine, at most kScanMaxProbes at once. The helpers here are
// pure or run on a loop of their own, so any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/conn.h"
#include "net/ip.h"
#include "server/server.h"

namespace server {

// At most this many addresses are collected, and probed at most this many at a time.
inline constexpr int kScanMaxAddresses = 2048;
inline constexpr int kScanMaxProbes = 64;
// A new scan must wait this long after the previous one ended.
inline constexpr net::Duration kScanCooldown = std::chrono::seconds(5);

// Probes one address ("127.0.0.1:502"): connects within `limit`, asks for the basic device
// identification and, when that goes unanswered, reads one holding register on a fresh
// connection. nullopt when the first connection cannot be opened (the address is not listed);
// otherwise the Device with Modbus and the identification texts filled (IP and Port are the
// caller's). Every connection it opens is closed before it returns. Runs the probe the scan
// runs, on a loop of its own on the calling thread. With RTU framing both requests go as RTU
// frames over the connection, as to a serial device server in "RTU over TCP" mode.
std::optional<Device> probe(const std::string& addr, uint8_t unit, net::Duration limit,
                            modbus::Framing framing = modbus::Framing::TCP);

// This computer's interface addresses as the operating system lists them (net::InterfaceAddrs);
// an empty list when that fails.
std::vector<InterfaceAddr> osInterfaces();

// The /24 networks of the private, non-link-local IPv4 addresses of interfaces that are up and
// not loopback, in the order found, each once. The interface's own mask is not used.
std::vector<net::Prefix> localPrefixes(const std::vector<InterfaceAddr>& addrs);
// The same for this computer's interfaces.
std::vector<net::Prefix> localPrefixes();

}  // namespace server
