// This computer's network interfaces and their addresses, as the operating system lists them
// (getifaddrs on POSIX, GetAdaptersAddresses on Windows). Any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "net/ip.h"

namespace net {

// One address of one interface.
struct InterfaceAddr {
  std::string name;      // the interface's name ("eth0"; on Windows the adapter's name)
  bool up = false;       // the interface is up
  bool loopback = false;  // the loopback interface
  IP ip;                 // the address (an IPv6 link-local one without its zone)
  bool hasMask = false;  // the address comes with a network mask or prefix length
};

// Every IPv4 and IPv6 address of every interface, in the order the system lists them. An
// empty list when the system cannot list them.
std::vector<InterfaceAddr> InterfaceAddrs();

}  // namespace net
