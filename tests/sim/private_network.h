// Interfaces made for a test inside a private network namespace
// (tests/netns/run_in_netns.sh): veth pairs with the addresses a test
// needs, so that broadcast and multicast travel as on a bench network
// without touching the host's.
#ifndef BENCHFW_TESTS_SIM_PRIVATE_NETWORK_H
#define BENCHFW_TESTS_SIM_PRIVATE_NETWORK_H

#include <net/if.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace benchfw::sim::testing_support {

// True when the only interface is the loopback: the namespace is one of
// the test's own, where adding interfaces harms nobody.
inline bool inPrivateNetwork() {
  struct if_nameindex* all = if_nameindex();
  if (!all) return false;
  bool onlyLoopback = true;
  for (const struct if_nameindex* i = all; i->if_index != 0; ++i)
    onlyLoopback = onlyLoopback && std::string(i->if_name) == "lo";
  if_freenameindex(all);
  return onlyLoopback;
}

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A veth pair `name` and `name`p, both up, `name` with the addresses in
// `cidrs` ("10.9.0.11/24"); IPv6 addresses are taken at once, without
// duplicate address detection.
inline bool addVeth(const std::string& name, const std::vector<std::string>& cidrs) {
  if (!shell("ip link add " + name + " type veth peer name " + name + "p")) return false;
  for (const std::string& cidr : cidrs)
    if (!shell("ip addr add " + cidr + " dev " + name +
               (cidr.find(':') != std::string::npos ? " nodad" : "")))
      return false;
  return shell("ip link set " + name + " up") && shell("ip link set " + name + "p up");
}

}  // namespace benchfw::sim::testing_support

#endif
