// Finding VXI-11 instruments by broadcast: one portmapper GETPORT call for
// the VXI-11 core program, sent over UDP to every IPv4 interface's
// broadcast address. Every instrument's portmapper hears it and answers
// from its own address with the port its core channel listens on; each
// host that gives a port is an instrument.
#ifndef BENCHFW_VISA_VXI11_BROADCAST_H
#define BENCHFW_VISA_VXI11_BROADCAST_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/deadline.h"
#include "transports/discovery_targets.h"

namespace benchfw::visa {

// Hosts listed by one broadcast at most: a flood of answers cannot grow a
// find without bound.
inline constexpr std::size_t kMaxBroadcastHosts = 256;

// The GETPORT call as one datagram: the VXI-11 core program, version 1, over TCP.
std::vector<std::uint8_t> vxi11GetPortCall(std::uint32_t xid);

// The port a GETPORT reply gives: false unless `datagram` is a successful
// reply to the call `xid` with a port from 1 to 65535 (0: the program is
// not registered there).
bool readVxi11GetPortReply(std::span<const std::uint8_t> datagram, std::uint32_t xid,
                           std::uint16_t* port);

// Sends the call to each target and appends TCPIP0::<address>::inst0::INSTR
// for each host that answers it with a port, until `deadline`. Nothing
// when there is no target.
void findVxi11ByBroadcast(std::span<const UdpTarget> targets, const Deadline& deadline,
                          std::vector<std::string>* out);

}  // namespace benchfw::visa

#endif
