/*
 * Receives one datagram without blocking through recvmsg() and records the sender, the length, any
 * truncation and, from IP_PKTINFO or IPV6_PKTINFO control messages, the local destination address
 * and interface.
 */
#include "sim/fronts/datagram.h"

#include <netinet/in.h>

#include <cstring>

namespace benchfw::sim {
namespace {

// The destination the kernel reported with the datagram, if it did.
void readPacketInformation(msghdr& message, Datagram* out) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    SocketAddress to{};
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out with memcpy, as CMSG_DATA need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      to.v4.sin_family = AF_INET;
      to.v4.sin_addr = info.ipi_addr;
      out->interface = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      to.v6.sin6_family = AF_INET6;
      to.v6.sin6_addr = info.ipi6_addr;
      out->interface = info.ipi6_ifindex;
    } else {
      continue;
    }
    // Only IPv4 or IPv6 packet information sets the destination; with several, the last wins.
    out->to = to;
  }
}

}  // namespace

bool receiveDatagram(int fd, std::size_t room, Datagram* out) {
  *out = Datagram{};
  out->bytes.resize(room);
  iovec part{out->bytes.data(), out->bytes.size()};
  // Room for one control message of each family.
  alignas(cmsghdr) unsigned char
      control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  message.msg_name = &out->from;
  message.msg_namelen = sizeof out->from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
  // False when nothing is waiting, on an error, or for a zero-length datagram.
  if (n <= 0) return false;
  out->bytes.resize(static_cast<std::size_t>(n));
  out->fromLength = message.msg_namelen;
  // Set when the datagram was longer than room; only room bytes are kept.
  out->truncated = (message.msg_flags & MSG_TRUNC) != 0;
  readPacketInformation(message, out);
  return true;
}

}  // namespace benchfw::sim
