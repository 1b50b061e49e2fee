/*
 * Builds the UDP destinations that network discovery sends its queries to, and the socket helpers
 * those queries share. Both target lists come from getifaddrs unless a test has installed
 * replacements through useDiscoveryTargetsForTests; each list function checks for them under one
 * mutex first. A caller opens one socket per address family with openQuerySocket and sends to each
 * target with sendDatagram, which picks the outgoing interface before each datagram. It then
 * collects answers with receiveUntil, which polls every socket and drains the readable ones in
 * bounded turns until the deadline.
 */
#include "transports/discovery_targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "core/testing.h"
#include "wire/mdns.h"
#include "wire/portmap.h"

namespace benchfw::visa {

namespace {

// An mDNS query must arrive with the hop limit it was sent with.
constexpr int kMulticastHops = 255;
// Datagrams read from one socket before the deadline and the other
// sockets get their turn.
constexpr int kDatagramsPerTurn = 64;

// Function-local statics, created on first call; every read or write of the override below holds
// this mutex.
std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<DiscoveryTargets>& targetsOverride() {
  static std::optional<DiscoveryTargets> targets;
  return targets;
}

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const {
    if (list) ::freeifaddrs(list);
  }
};
using IfAddrs = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

// Null when getifaddrs fails: callers then walk an empty list and return no targets.
IfAddrs interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return nullptr;
  return IfAddrs(list);
}

// t.address starts zeroed, so bytes past the sockaddr_in stay zero and sameTarget can compare them
// with memcmp.
UdpTarget ipv4Target(in_addr address, std::uint16_t port, unsigned interfaceIndex) {
  UdpTarget t;
  auto* sin = reinterpret_cast<sockaddr_in*>(&t.address);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr = address;
  t.length = sizeof(sockaddr_in);
  t.interfaceIndex = interfaceIndex;
  return t;
}

UdpTarget ipv6Target(const in6_addr& address, std::uint16_t port, unsigned interfaceIndex) {
  UdpTarget t;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&t.address);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr = address;
  // The group is link-local: the interface is its scope.
  sin6->sin6_scope_id = interfaceIndex;
  t.length = sizeof(sockaddr_in6);
  t.interfaceIndex = interfaceIndex;
  return t;
}

// Compares only the first `length` bytes; both sides were built from zeroed storage, so equal
// address, port and interface give equal bytes.
bool sameTarget(const UdpTarget& a, const UdpTarget& b) {
  return a.length == b.length && a.interfaceIndex == b.interfaceIndex &&
         std::memcmp(&a.address, &b.address, a.length) == 0;
}

// ifaddrs lists one entry per address, so an interface with two IPv6 addresses would yield the
// same ff02::fb target twice; the second is dropped here. Past kMaxDiscoveryTargets, further
// targets are silently ignored.
void addOnce(std::vector<UdpTarget>* targets, const UdpTarget& t) {
  if (targets->size() >= kMaxDiscoveryTargets) return;
  for (const UdpTarget& known : *targets) {
    if (sameTarget(known, t)) return;
  }
  targets->push_back(t);
}

bool setOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Index 0 leaves the route to decide. The option stays on the socket, so it must be set again
// before each send to a different interface.
bool chooseInterface(int fd, const UdpTarget& target) {
  if (target.interfaceIndex == 0) return true;
  if (target.family() == AF_INET6) {
    return setOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(target.interfaceIndex));
  }
  ip_mreqn request{};
  request.imr_ifindex = static_cast<int>(target.interfaceIndex);
  return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0;
}

// One turn on a readable socket: the datagrams waiting, up to a few.
void drain(int fd, const Deadline& deadline, std::vector<std::uint8_t>& buffer,
           const std::function<void(const Datagram&)>& take) {
  // The deadline is checked before every datagram, so a flood on one socket cannot hold the caller
  // past it.
  for (int i = 0; i < kDatagramsPerTurn && !deadline.passed(); ++i) {
    sockaddr_storage source{};
    socklen_t sourceLength = sizeof source;
    // MSG_TRUNC: the datagram's whole length, so an oversized one is seen.
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more waiting, or an error the next poll reports again
    }
    // With MSG_TRUNC, n is the datagram's real length; one larger than the buffer is already
    // consumed from the queue and is skipped.
    if (static_cast<std::size_t>(n) > buffer.size()) continue;
    take(Datagram{fd, &source, std::span(buffer.data(), static_cast<std::size_t>(n))});
  }
}

}  // namespace

void useDiscoveryTargetsForTests(std::optional<DiscoveryTargets> targets) {
  std::lock_guard lock(overrideMutex());
  targetsOverride() = std::move(targets);
}

std::optional<UdpTarget> udpTarget(const std::string& numericHost, std::uint16_t port,
                                   unsigned interfaceIndex) {
  in_addr v4{};
  if (::inet_pton(AF_INET, numericHost.c_str(), &v4) == 1)
    return ipv4Target(v4, port, interfaceIndex);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, numericHost.c_str(), &v6) == 1)
    return ipv6Target(v6, port, interfaceIndex);
  return std::nullopt;
}

std::vector<UdpTarget> vxi11BroadcastTargets() {
  {
    std::lock_guard lock(overrideMutex());
    // A test's list is returned as a copy, and the interfaces are not read.
    if (targetsOverride()) return targetsOverride()->vxi11Broadcast;
  }
  std::vector<UdpTarget> targets;
  IfAddrs list = interfaces();
  for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // Only IPv4 interfaces that are up, can broadcast and report a broadcast address. Interface
    // index 0: the broadcast leaves by the routes.
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr) continue;
    if (i->ifa_broadaddr->sa_family != AF_INET) continue;
    const auto* broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
    addOnce(&targets, ipv4Target(broadcast->sin_addr, wire::rpc::portmap::kStandardPort, 0));
  }
  return targets;
}

std::vector<UdpTarget> mdnsTargets() {
  {
    std::lock_guard lock(overrideMutex());
    if (targetsOverride()) return targetsOverride()->mdns;
  }
  in_addr groupV4{};
  // The group constants are copied as raw bytes, already in network order.
  std::memcpy(&groupV4, wire::mdns::kGroupIpv4.data(), sizeof groupV4);
  in6_addr groupV6{};
  std::memcpy(&groupV6, wire::mdns::kGroupIpv6.data(), sizeof groupV6);
  std::vector<UdpTarget> targets;
  IfAddrs list = interfaces();
  for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    // An interface whose index cannot be found cannot be named for multicast, so it gets no
    // target.
    const unsigned index = ::if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      addOnce(&targets, ipv4Target(groupV4, wire::mdns::kPort, index));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      addOnce(&targets, ipv6Target(groupV6, wire::mdns::kPort, index));
    }
  }
  return targets;
}

FileDescriptor openQuerySocket(int family) {
  // SOCK_NONBLOCK lets drain's recvfrom loop end with EAGAIN instead of blocking.
  FileDescriptor fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (family == AF_INET) {
    // Option failures are ignored and the socket is returned anyway.
    setOption(fd.get(), SOL_SOCKET, SO_BROADCAST, 1);
    setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, kMulticastHops);
  } else {
    setOption(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kMulticastHops);
    // Only IPv6 here: IPv4 answers come to the IPv4 socket.
    setOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
  }
  return fd;
}

bool sendDatagram(int fd, const UdpTarget& target, std::span<const std::uint8_t> bytes) {
  if (!chooseInterface(fd, target)) return false;
  for (;;) {
    const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&target.address), target.length);
    // A partial send counts as failure; EINTR retries the whole datagram.
    if (n >= 0) return static_cast<std::size_t>(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

void receiveUntil(std::span<const int> sockets, const Deadline& deadline, std::size_t maxSize,
                  const std::function<void(const Datagram&)>& take) {
  std::vector<pollfd> polled;
  for (int fd : sockets) {
    if (fd >= 0) polled.push_back({fd, POLLIN, 0});
  }
  if (polled.empty()) return;
  std::vector<std::uint8_t> buffer(maxSize);
  // poll waits at most the remaining time; a time-out (0) or EINTR goes round to check the
  // deadline again.
  while (!deadline.passed()) {
    const int n = ::poll(polled.data(), polled.size(), deadline.pollMs());
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    for (pollfd& p : polled) {
      // An error pending on the socket is taken, and cleared, by the read.
      if (p.revents & (POLLIN | POLLERR)) drain(p.fd, deadline, buffer, take);
      // The descriptor was not open: setting fd to -1 keeps it in the vector without poll ever
      // reporting it again.
      if (p.revents & POLLNVAL) p.fd = -1;  // poll() skips it from now on
    }
  }
}

std::uint32_t randomQueryId() {
  try {
    std::random_device source;
    // random_device may throw when no randomness source exists.
    return source();
  } catch (...) {
    // No source of randomness: the clock differs from run to run as well.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The fallback mixes the clock's tick count, its upper half folded into the low 32 bits, with
    // the process id.
    return static_cast<std::uint32_t>(now ^ (now >> 32) ^ ::getpid());
  }
}

// Empty for any family other than IPv4 and IPv6, or when conversion fails; an IPv6 scope id is not
// included.
std::string numericAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) return text;
  } else if (address.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) return text;
  }
  return {};
}

}  // namespace benchfw::visa
