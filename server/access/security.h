// The bridge's access rules: which browser origins are served, which Host headers name the
// bridge, and which device addresses the bridge may connect to. Every rule is a pure function
// of its arguments (the Server methods in server.h pass their fixed settings), takes no lock and
// may run on any number of threads at once. Only resolveWith waits on the outside world, and
// only as long as its lookup function's time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "net/ip.h"
#include "server/server.h"

namespace server {

// The whole time a host-name lookup may take.
inline constexpr net::Duration kLookupLimit = std::chrono::seconds(3);

// The origin rule: `origin` is the Origin header as received ("" when absent). Served are the
// built-in origins, the configured ones (trailing "/" ignored, letter case ignored, the port
// part of the comparison) and, unless `noDevOrigins`, any http origin on localhost or
// 127.0.0.1 whatever its port. Anything unparsable is refused.
bool originAllowed(std::string_view origin, const std::vector<std::string>& configured, bool noDevOrigins);

// The host rule: `host` is the Host header; it must name this bridge ("127.0.0.1", "localhost",
// "[::1]" with its port) and carry exactly the decimal `port`.
bool hostAllowedFor(std::string_view host, int64_t port);

// Whether the address (unmapped first) lies on a local network: the IPv4 private, link-local
// and loopback ranges, the IPv6 loopback, link-local and unique-local ranges.
bool IsPrivate(const net::IP& ip);

// The target rule: never the zero, unspecified or multicast addresses; local networks; then the
// user's `allow` entries (an address or a network each; anything else is skipped).
bool targetAllowedFor(const net::IP& ip, const std::vector<std::string>& allow);

// Why the target rule passes over an `allow` entry as written (neither an address nor a
// network), or nullopt when it uses the entry.
std::optional<std::string> allowEntryProblem(std::string_view entry);

// Whether every address an `allow` entry names is on a local network already, so the entry
// changes nothing. A zoned address is on no network and needs its entry.
bool AllowEntryIsLocal(std::string_view entry);

// Why the origin rule can never match a configured `origins` entry as written, or nullopt when
// some origin matches it.
std::optional<std::string> originEntryProblem(std::string_view entry);

// The dial address for what the user typed ("192.168.1.10:502", "[fe80::1]:502"). A refused
// address, typed or looked up, fails with errNotLocal itself. Host names are looked up through
// `lookup` with kLookupLimit; every address it returns must pass the target rule.
base::Result<std::string> resolveWith(std::string_view host, int64_t port, const std::vector<std::string>& allow,
                                      const LookupFunc& lookup);

// The origin as shown to the user next to a pairing code: without a leading "https://", then
// without a leading "http://".
std::string SafeOrigin(std::string_view origin);

}  // namespace server
