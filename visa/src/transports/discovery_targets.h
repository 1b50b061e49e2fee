// Where viFindRsrc looks for instruments on the network, and the datagram
// plumbing its queries share: the VXI-11 portmapper call goes to each IPv4
// interface's broadcast address, the mDNS query to the mDNS group on each
// multicast interface. Answers come back by unicast to the ephemeral port
// the query left from, so one socket per address family hears them all.
#ifndef BENCHFW_VISA_TRANSPORTS_DISCOVERY_TARGETS_H
#define BENCHFW_VISA_TRANSPORTS_DISCOVERY_TARGETS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/deadline.h"
#include "io/file_descriptor.h"

namespace benchfw::visa {

struct UdpTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
  // The interface a multicast datagram leaves by (0: as the routes say).
  unsigned interfaceIndex = 0;

  int family() const { return address.ss_family; }
};

// A target from a numeric address (IPv4 or IPv6, no zone); empty when
// `numericHost` is neither.
std::optional<UdpTarget> udpTarget(const std::string& numericHost, std::uint16_t port,
                                   unsigned interfaceIndex = 0);

// At most this many of each kind: a machine with more interfaces than that
// is asked on the first ones only, so one find never holds more.
inline constexpr std::size_t kMaxDiscoveryTargets = 32;

// The portmapper (port 111) at the broadcast address of each IPv4
// interface that is up and can broadcast.
std::vector<UdpTarget> vxi11BroadcastTargets();
// The mDNS group, 224.0.0.251 and ff02::fb on port 5353, once per
// interface that is up and can multicast and has an address of that family.
std::vector<UdpTarget> mdnsTargets();

// What tests put in the interfaces' place (core/testing.h).
struct DiscoveryTargets {
  std::vector<UdpTarget> vxi11Broadcast;
  std::vector<UdpTarget> mdns;
};

// A non-blocking, close-on-exec UDP socket of `family` (AF_INET or
// AF_INET6) for queries: broadcasts allowed, multicast sent with the
// largest hop limit (mDNS responders drop queries that crossed a router,
// and so never see them otherwise). Invalid when none can be made.
FileDescriptor openQuerySocket(int family);

// Sends one datagram to `target`, by its interface when it names one.
// False when it was not sent (no route, say); a query to one interface
// failing leaves the others to be asked.
bool sendDatagram(int fd, const UdpTarget& target, std::span<const std::uint8_t> bytes);

// One datagram as it arrived: on which socket, from where, its bytes.
struct Datagram {
  int fd = -1;
  const sockaddr_storage* source = nullptr;
  std::span<const std::uint8_t> bytes;
};

// Hands each datagram that reaches one of `sockets` to `take`, until
// `deadline`. Datagrams over `maxSize` bytes are dropped unread: nothing
// that size is an answer. However fast datagrams arrive, it returns at
// the deadline.
void receiveUntil(std::span<const int> sockets, const Deadline& deadline, std::size_t maxSize,
                  const std::function<void(const Datagram&)>& take);

// A number for a query's ID or transaction ID, unlike the last run's, so
// that a late answer to another program's (or an earlier call's) query is
// not taken for one to this.
std::uint32_t randomQueryId();

// The numeric form of an IPv4 or IPv6 address ("10.0.0.5", "fe80::1").
std::string numericAddress(const sockaddr_storage& address);

}  // namespace benchfw::visa

#endif
