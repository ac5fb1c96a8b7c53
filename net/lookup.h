// Name lookup through the system's resolver with a hard time limit.
#pragma once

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

}  // namespace net
