#include "sim/fronts/mdns/mdns_responder.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "sim/core/dialogue_log.h"
#include "sim/fronts/datagram.h"
#include "sim/fronts/interfaces.h"

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace benchfw::sim {
namespace {

namespace mdns = wire::mdns;

// How often the responder looks at stop requests when nothing arrives.
constexpr int kTickMs = 200;
// Multicast DNS goes out with the largest hop limit: a receiver that sees
// less knows the packet came from beyond the link.
constexpr int kHopLimit = 255;
// Room for the largest message and one byte more, to tell a datagram that
// was cut short.
constexpr std::size_t kDatagramRoom = mdns::kMaxMessageSize + 1;

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

bool setInt(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// A UDP socket on port 5353 of `address` (any port's sharing rules on).
int sharedSocket(const SocketAddress& address, socklen_t length) {
  const int family = address.any.sa_family;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const bool ok = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) &&
                  setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1) &&
                  (family != AF_INET6 || setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) &&
                  ::bind(fd, &address.any, length) == 0;
  if (ok) return fd;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

std::string interfaceName(unsigned index) {
  char name[IF_NAMESIZE] = "?";
  if (!if_indextoname(index, name)) return "interface " + std::to_string(index);
  return name;
}

std::string typeText(std::uint16_t type) {
  switch (type) {
    case mdns::kTypeA: return "A";
    case mdns::kTypePtr: return "PTR";
    case mdns::kTypeTxt: return "TXT";
    case mdns::kTypeAaaa: return "AAAA";
    case mdns::kTypeSrv: return "SRV";
    case mdns::kTypeAny: return "ANY";
    default: return "TYPE" + std::to_string(type);
  }
}

std::string typesText(const std::vector<mdns::Record>& records) {
  std::string text;
  for (const mdns::Record& r : records) text += (text.empty() ? "" : ",") + typeText(r.type);
  return text.empty() ? "none" : text;
}

// Every question asks for a unicast reply.
bool allUnicast(const mdns::Message& query) {
  return !query.questions.empty() &&
         std::all_of(query.questions.begin(), query.questions.end(),
                     [](const mdns::Question& q) { return (q.klass & mdns::kClassTopBit) != 0; });
}

SocketAddress groupAddress(int family) {
  SocketAddress group{};
  if (family == AF_INET) {
    group.v4.sin_family = AF_INET;
    group.v4.sin_port = htons(mdns::kPort);
    std::memcpy(&group.v4.sin_addr, mdns::kGroupIpv4.data(), mdns::kGroupIpv4.size());
  } else {
    group.v6.sin6_family = AF_INET6;
    group.v6.sin6_port = htons(mdns::kPort);
    std::memcpy(&group.v6.sin6_addr, mdns::kGroupIpv6.data(), mdns::kGroupIpv6.size());
  }
  return group;
}

bool join(int fd, int family, unsigned index) {
  if (family == AF_INET) {
    ip_mreqn request{};
    std::memcpy(&request.imr_multiaddr, mdns::kGroupIpv4.data(), mdns::kGroupIpv4.size());
    request.imr_ifindex = static_cast<int>(index);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
  }
  ipv6_mreq request{};
  std::memcpy(&request.ipv6mr_multiaddr, mdns::kGroupIpv6.data(), mdns::kGroupIpv6.size());
  request.ipv6mr_interface = index;
  return setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0;
}

}  // namespace

MdnsResponder::MdnsResponder(Instrument& instrument, const std::string& instance,
                             std::vector<MdnsService> services)
    : instrument_(instrument), zone_(instance, std::move(services)) {}

MdnsResponder::~MdnsResponder() {
  stop();
  closeFd(&group4_);
  closeFd(&group6_);
  closeFd(&unicast_);
}

bool MdnsResponder::bind(const std::string& address, std::string* error) {
  socklen_t length = 0;
  if (!parseAddress(address, 0, &bound_, &length)) {
    *error = "not an IPv4 or IPv6 address: " + address;
    return false;
  }
  if (wakeup_.fd() < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  address_ = address;
  wildcard_ = isWildcard(address);
  if (!wildcard_) {
    const auto holder = interfaceHolding(address);
    if (!holder) {
      *error = "mDNS: no interface that is up holds " + address;
      return false;
    }
    if (!holder->multicast) {
      *error = "mDNS: interface " + holder->name + " of " + address +
               " does not do multicast (ip link set " + holder->name + " multicast on)";
      return false;
    }
    interface_ = holder->index;
  }
  const int family = bound_.any.sa_family;
  // The family of the simulator's address must work; the other is served
  // where the interface has it.
  std::string ignored;
  if (!openGroupSocket(family, error)) return false;
  openGroupSocket(family == AF_INET ? AF_INET6 : AF_INET, &ignored);
  return wildcard_ || openUnicastSocket(error);
}

std::vector<unsigned> MdnsResponder::groupInterfaces(int family) const {
  std::vector<unsigned> indices;
  for (const NetworkInterface& i : upInterfaces()) {
    const bool hasFamily = family == AF_INET ? !i.ipv4.empty() : !i.ipv6.empty();
    if (wildcard_ ? (i.multicast && hasFamily) : i.index == interface_) indices.push_back(i.index);
  }
  return indices;
}

bool MdnsResponder::openGroupSocket(int family, std::string* error) {
  const SocketAddress any = [&] {
    SocketAddress a{};
    socklen_t length = 0;
    parseAddress(family == AF_INET ? "0.0.0.0" : "::", mdns::kPort, &a, &length);
    return a;
  }();
  const socklen_t length = family == AF_INET ? sizeof any.v4 : sizeof any.v6;
  int fd = sharedSocket(any, length);
  const char* group = family == AF_INET ? "224.0.0.251" : "ff02::fb";
  if (fd < 0) {
    *error =
        std::string("mDNS: cannot share UDP port 5353 for ") + group + ": " + std::strerror(errno);
    return false;
  }
  // Only the groups this socket joined, not every group some socket of the
  // machine joined; each datagram's destination and interface with it.
  const bool v4 = family == AF_INET;
  const bool ok = v4 ? setInt(fd, IPPROTO_IP, IP_PKTINFO, 1) &&
                           setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) &&
                           setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, kHopLimit) &&
                           setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1)
                     : setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) &&
                           setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kHopLimit) &&
                           setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  // Kernels before 4.20 lack the IPv6 switch: every group is heard then,
  // and the interface check below still keeps out other interfaces'.
  if (!v4) setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
  std::vector<std::string> joined;
  for (const unsigned index : ok ? groupInterfaces(family) : std::vector<unsigned>{})
    if (join(fd, family, index))
      joined.push_back(std::string(group) + " on " + interfaceName(index));
  if (joined.empty()) {
    const std::string where = wildcard_ ? "any interface" : interfaceName(interface_);
    *error = std::string("mDNS: cannot join ") + group + " on " + where +
             (ok ? "" : std::string(": ") + std::strerror(errno));
    ::close(fd);
    return false;
  }
  (v4 ? group4_ : group6_) = fd;
  joined_.insert(joined_.end(), joined.begin(), joined.end());
  return true;
}

bool MdnsResponder::openUnicastSocket(std::string* error) {
  SocketAddress own{};
  socklen_t length = 0;
  parseAddress(address_, mdns::kPort, &own, &length);
  if (own.any.sa_family == AF_INET6) own.v6.sin6_scope_id = interface_;
  unicast_ = sharedSocket(own, length);
  if (unicast_ >= 0) return true;
  *error = "mDNS: cannot share UDP port 5353 on " + address_ + ": " + std::strerror(errno);
  return false;
}

std::string MdnsResponder::description() const {
  std::string text = mdns::toText(zone_.hostName());
  for (std::size_t i = 0; i < joined_.size(); ++i) text += (i ? ", " : " on ") + joined_[i];
  return text;
}

void MdnsResponder::start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void MdnsResponder::stop() {
  stopping_ = true;
  wakeup_.signal();
  if (thread_.joinable()) thread_.join();
}

void MdnsResponder::loop() {
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.assign(1, {wakeup_.fd(), POLLIN, 0});
    for (const int fd : {group4_, group6_, unicast_})
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), kTickMs) <= 0) continue;
    if (fds[0].revents & POLLIN) wakeup_.drain();
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) receive(fds[i].fd);
  }
}

void MdnsResponder::receive(int fd) {
  Datagram datagram;
  // A datagram larger than any message we take is not read at all.
  if (!receiveDatagram(fd, kDatagramRoom, &datagram) || datagram.truncated || !instrument_.isUp())
    return;
  Arrival arrival;
  arrival.fd = fd;
  arrival.from = datagram.from;
  arrival.fromLength = datagram.fromLength;
  arrival.interface = datagram.to ? datagram.interface : interface_;
  if (datagram.to && datagram.to->any.sa_family == AF_INET) {
    arrival.toGroup = std::memcmp(&datagram.to->v4.sin_addr, mdns::kGroupIpv4.data(), 4) == 0;
  } else if (datagram.to) {
    arrival.toGroup = std::memcmp(&datagram.to->v6.sin6_addr, mdns::kGroupIpv6.data(), 16) == 0;
  }
  if (!takes(arrival)) return;
  mdns::Message query;
  if (!mdns::decode(datagram.bytes, &query)) return;
  respond(query, arrival);
}

// What this responder answers: a query to the group on its interface, or
// one sent to its own address. Other unicast datagrams on the shared
// wildcard socket are meant for another responder of the machine.
bool MdnsResponder::takes(const Arrival& arrival) const {
  if (arrival.fd == unicast_) return true;
  if (!wildcard_ && arrival.interface != interface_) return false;
  return arrival.toGroup || wildcard_;
}

MdnsAddresses MdnsResponder::addressesFor(const Arrival& arrival) const {
  MdnsAddresses addresses;
  if (!wildcard_) {
    if (bound_.any.sa_family == AF_INET)
      addresses.ipv4.push_back(bound_.v4.sin_addr);
    else
      addresses.ipv6.push_back(bound_.v6.sin6_addr);
    return addresses;
  }
  // Bound to the wildcard, the simulator is reached at every address of
  // the interface the query came in on (IPv6 ones only when its ports take
  // IPv6 too).
  for (const NetworkInterface& i : upInterfaces()) {
    if (i.index != arrival.interface) continue;
    addresses.ipv4 = i.ipv4;
    if (bound_.any.sa_family == AF_INET6) addresses.ipv6 = i.ipv6;
  }
  return addresses;
}

void MdnsResponder::respond(const mdns::Message& query, const Arrival& arrival) {
  const std::uint16_t sourcePort = arrival.from.any.sa_family == AF_INET
                                       ? ntohs(arrival.from.v4.sin_port)
                                       : ntohs(arrival.from.v6.sin6_port);
  const bool legacy = sourcePort != mdns::kPort;
  auto response = zone_.answer(query, addressesFor(arrival), legacy);
  if (!response) return;
  std::vector<std::uint8_t> bytes;
  // What does not fit one message is left out of the additional section:
  // the querier asks again for what it misses.
  if (!mdns::encode(*response, &bytes)) {
    response->additionals.clear();
    if (!mdns::encode(*response, &bytes)) return;
  }
  const bool multicast = !legacy && arrival.toGroup && !allUnicast(query);
  // Logged before the querier can have the answer, so that whoever reads
  // the log once it has finds the line.
  log(query, arrival, *response, legacy, multicast);
  if (!send(bytes, arrival, multicast))
    instrument_.log().line("mdns", std::string("the answer was not sent: ") + std::strerror(errno));
}

// From the socket the query came in on, on its interface, from the
// simulator's own address where it has one of that family.
bool MdnsResponder::send(const std::vector<std::uint8_t>& bytes, const Arrival& arrival,
                         bool multicast) {
  SocketAddress to = multicast ? groupAddress(arrival.from.any.sa_family) : arrival.from;
  const bool v4 = to.any.sa_family == AF_INET;
  const socklen_t toLength = v4 ? sizeof to.v4 : sizeof to.v6;
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = toLength;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  const bool ownSource = !wildcard_ && bound_.any.sa_family == to.any.sa_family;
  if (arrival.fd != unicast_) {
    message.msg_control = control;
    message.msg_controllen = v4 ? CMSG_SPACE(sizeof(in_pktinfo)) : CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (v4) {
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(arrival.interface);
      if (ownSource) info.ipi_spec_dst = bound_.v4.sin_addr;
      *c = {CMSG_LEN(sizeof info), IPPROTO_IP, IP_PKTINFO};
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
      in6_pktinfo info{};
      info.ipi6_ifindex = arrival.interface;
      if (ownSource) info.ipi6_addr = bound_.v6.sin6_addr;
      *c = {CMSG_LEN(sizeof info), IPPROTO_IPV6, IPV6_PKTINFO};
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  return sendmsg(arrival.fd, &message, MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

void MdnsResponder::log(const mdns::Message& query, const Arrival& arrival,
                        const mdns::Message& response, bool legacy, bool multicast) {
  std::string asked;
  for (const mdns::Question& q : query.questions) {
    asked += asked.empty() ? "" : ", ";
    asked += "\"" + DialogueLog::escape(mdns::toText(q.name)) + "\" " + typeText(q.type);
    if (q.klass & mdns::kClassTopBit) asked += " QU";
  }
  const std::string from = addressText(arrival.from);
  instrument_.log().line("mdns", "<- " + from + (legacy ? " one-shot" : "") + " " + asked +
                                     "; -> " + (multicast ? "multicast" : from) + " answers " +
                                     typesText(response.answers) + " additional " +
                                     typesText(response.additionals));
}

}  // namespace benchfw::sim
