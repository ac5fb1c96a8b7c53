// Name lookup through the system's resolver with a hard time limit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "net/ip.h"

namespace net {

// Looks `host` up for IPv4 and IPv6 addresses alike, in the order the system returns them.
// Returns within `limit` whatever the system resolver does (a lookup still running then is
// abandoned, never waited for): a time-out gives ErrTimeout, a failed lookup its error, and
// an empty answer an error too.
base::Result<std::vector<IP>> LookupIP(std::string_view host, Duration limit);

// A blocking name lookup: the system's (SystemLookup) or one a test puts in its place.
using Resolver = std::function<base::Result<std::vector<IP>>(const std::string& host)>;

// LookupIP with another resolver, run under the same time limit and the same rules for its
// answer (duplicates dropped, an empty answer an error). Lookups run on a small set of reused
// worker threads; a lookup that outlives its limit keeps its worker until it ends.
base::Result<std::vector<IP>> LookupIP(std::string_view host, Duration limit, Resolver resolver);

// The system resolver (getaddrinfo, IPv4 and IPv6 alike), blocking, without a time limit.
base::Result<std::vector<IP>> SystemLookup(const std::string& host);

}  // namespace net
