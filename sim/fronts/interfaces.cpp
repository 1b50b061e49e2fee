/*
 * Builds, from one getifaddrs pass, a list of the interfaces that are up with their IPv4 and IPv6
 * addresses, merging the per-address entries by interface name. IPv4 addresses on
 * broadcast-capable interfaces also add their networks' broadcast addresses. interfaceHolding
 * parses a literal and searches a freshly built list, so nothing is cached between calls.
 */
#include "sim/fronts/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace benchfw::sim {
namespace {

// getifaddrs yields one entry per address, so a name recurs; its first entry creates the
// interface, taking index and flags from it, and later entries reuse it.
NetworkInterface& entryFor(std::vector<NetworkInterface>& list, const ifaddrs& ifa) {
  const auto found = std::find_if(
      list.begin(), list.end(), [&](const NetworkInterface& i) { return i.name == ifa.ifa_name; });
  if (found != list.end()) return *found;
  NetworkInterface added;
  added.name = ifa.ifa_name;
  added.index = if_nametoindex(ifa.ifa_name);
  added.loopback = (ifa.ifa_flags & IFF_LOOPBACK) != 0;
  added.broadcast = (ifa.ifa_flags & IFF_BROADCAST) != 0;
  added.multicast = (ifa.ifa_flags & IFF_MULTICAST) != 0;
  list.push_back(added);
  return list.back();
}

// The broadcast addresses of an IPv4 network: the one the interface
// names, and the all-ones host part of the network, which the kernel takes
// as broadcast also when the address was given without one (a network of
// one or two addresses has none).
void addBroadcasts(NetworkInterface& entry, const ifaddrs& ifa, in_addr address) {
  auto add = [&](in_addr b) {
    const bool known = std::any_of(entry.broadcasts.begin(), entry.broadcasts.end(),
                                   [&](const in_addr& k) { return k.s_addr == b.s_addr; });
    // A broadcast equal to the interface's own address is left out, as are duplicates from the
    // named and the computed broadcast.
    if (!known && b.s_addr != address.s_addr) entry.broadcasts.push_back(b);
  };
  if (ifa.ifa_broadaddr && ifa.ifa_broadaddr->sa_family == AF_INET)
    add(reinterpret_cast<const sockaddr_in*>(ifa.ifa_broadaddr)->sin_addr);
  if (!ifa.ifa_netmask || ifa.ifa_netmask->sa_family != AF_INET) return;
  const std::uint32_t mask =
      ntohl(reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask)->sin_addr.s_addr);
  if (~mask < 3) return;
  add(in_addr{htonl(ntohl(address.s_addr) | ~mask)});
}

void addAddress(NetworkInterface& entry, const ifaddrs& ifa) {
  if (ifa.ifa_addr->sa_family == AF_INET) {
    const in_addr address = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr)->sin_addr;
    entry.ipv4.push_back(address);
    if (ifa.ifa_flags & IFF_BROADCAST) addBroadcasts(entry, ifa, address);
  } else if (ifa.ifa_addr->sa_family == AF_INET6) {
    entry.ipv6.push_back(reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr)->sin6_addr);
  }
}

bool holds(const NetworkInterface& entry, const SocketAddress& address) {
  if (address.any.sa_family == AF_INET)
    return std::any_of(entry.ipv4.begin(), entry.ipv4.end(),
                       [&](const in_addr& a) { return a.s_addr == address.v4.sin_addr.s_addr; });
  // Any family other than AF_INET is compared as IPv6.
  return std::any_of(entry.ipv6.begin(), entry.ipv6.end(), [&](const in6_addr& a) {
    return std::memcmp(&a, &address.v6.sin6_addr, sizeof a) == 0;
  });
}

}  // namespace

std::vector<NetworkInterface> upInterfaces() {
  std::vector<NetworkInterface> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (const ifaddrs* ifa = all; ifa; ifa = ifa->ifa_next) {
    // Entries without an address and interfaces that are down are skipped; the family check then
    // drops link-layer entries.
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    addAddress(entryFor(list, *ifa), *ifa);
  }
  // Addresses were copied by value into the list, so freeing here leaves it intact.
  freeifaddrs(all);
  return list;
}

std::optional<NetworkInterface> interfaceHolding(const std::string& address) {
  SocketAddress parsed;
  socklen_t length = 0;
  // No interface holds the wildcard, so it is refused before the search.
  if (isWildcard(address) || !parseAddress(address, 0, &parsed, &length)) return std::nullopt;
  for (NetworkInterface& entry : upInterfaces())
    if (holds(entry, parsed)) return entry;
  return std::nullopt;
}

bool isWildcard(const std::string& address) {
  SocketAddress parsed;
  socklen_t length = 0;
  if (!parseAddress(address, 0, &parsed, &length)) return false;
  if (parsed.any.sa_family == AF_INET) return parsed.v4.sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&parsed.v6.sin6_addr);
}

}  // namespace benchfw::sim
