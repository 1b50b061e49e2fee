// Reading one datagram the way the fronts that answer over UDP need it:
// with its sender, and, where the socket asked for packet information
// (IP_PKTINFO, IPV6_PKTINFO), the address it was sent to and the interface
// it came in on. A wildcard-bound socket learns that way whether a
// datagram was a broadcast, a multicast or meant for this instrument.
#ifndef BENCHFW_SIM_FRONTS_DATAGRAM_H
#define BENCHFW_SIM_FRONTS_DATAGRAM_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/fronts/socket_address.h"

namespace benchfw::sim {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  SocketAddress from{};
  socklen_t fromLength = 0;
  std::optional<SocketAddress> to;  // the destination address (port not set)
  unsigned interface = 0;           // where `to` is known
  bool truncated = false;           // longer than the room it was read into
};

// Reads one datagram of up to `room` bytes without waiting; false when none
// could be read.
bool receiveDatagram(int fd, std::size_t room, Datagram* out);

}  // namespace benchfw::sim

#endif
