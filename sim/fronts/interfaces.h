// The machine's network interfaces as the discovery services see them:
// which interface holds the simulator's address, where that interface
// broadcasts, and what addresses it (or every interface, for a simulator
// bound to the wildcard) has to announce.
#ifndef BENCHFW_SIM_FRONTS_INTERFACES_H
#define BENCHFW_SIM_FRONTS_INTERFACES_H

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/fronts/socket_address.h"

namespace benchfw::sim {

struct NetworkInterface {
  std::string name;  // "eth0"
  unsigned index = 0;
  bool loopback = false;
  bool broadcast = false;  // IPv4 broadcast works on it
  bool multicast = false;
  std::vector<in_addr> ipv4;
  std::vector<in_addr> broadcasts;  // of its IPv4 networks
  std::vector<in6_addr> ipv6;
};

// The interfaces that are up, with their addresses; empty when they
// cannot be read.
std::vector<NetworkInterface> upInterfaces();

// The interface that is up and holds `address` (an IPv4 or IPv6 literal);
// nullopt for the wildcard or an address no interface has.
std::optional<NetworkInterface> interfaceHolding(const std::string& address);

// True for 0.0.0.0 and ::.
bool isWildcard(const std::string& address);

}  // namespace benchfw::sim

#endif
