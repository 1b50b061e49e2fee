#include "sim/fronts/vxi11/vxi11_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/fronts/datagram.h"
#include "sim/fronts/interfaces.h"
#include "wire/portmap.h"
#include "wire/rpc/message.h"
#include "wire/rpc/record.h"

namespace benchfw::sim {
namespace {

// Room for the RPC header and fixed arguments around a maximal write; a
// record beyond that is not a call we would accept, so the connection goes.
constexpr std::size_t kRecordSlack = 64 * 1024;

// Larger than any call the portmapper takes; a longer datagram is cut
// short by recvmsg and then fails to decode.
constexpr std::size_t kDatagramRoom = 8192;

// Sends the reply (head, bulk, pad) completely, or gives up on a stalled or
// vanished client.
bool sendReply(int fd, Vxi11Reply& reply) {
  const wire::ConstBuffer bulk{reply.bulk.data(), reply.bulk.size()};
  std::vector<wire::ConstBuffer> parts;
  return reply.head.gather({&bulk, 1}, &parts) && ServerBase::sendAll(fd, parts);
}

}  // namespace

Vxi11Server::Vxi11Server(Instrument& instrument, const Vxi11Options& options)
    : ServerBase(instrument), options_(options), shared_{instrument} {
  shared_.maxRecvSize = options.maxRecvSize;
}

bool Vxi11Server::bind(const std::string& address, std::string* error) {
  if (!useAddress(address, error)) return false;
  portmap_ = addStreamPort(options_.portmapperPort, "portmap");
  if (portmap_ >= 0) portmapUdp_ = addDatagramPort(port(portmap_));
  if (portmap_ < 0 || portmapUdp_ < 0) {
    *error = "cannot bind the portmapper to " + address + " port " +
             std::to_string(options_.portmapperPort) + ": " + std::strerror(errno);
    return false;
  }
  core_ = addStreamPort(options_.corePort, "vxi11");
  if (core_ < 0) {
    *error = "cannot bind the VXI-11 core channel to " + address + ": " + std::strerror(errno);
    return false;
  }
  shared_.corePort = port(core_);
  listenForBroadcasts(address);
  return true;
}

void Vxi11Server::listenForBroadcasts(const std::string& address) {
  const auto holder = interfaceHolding(address);
  if (!holder || !holder->broadcast || inet_pton(AF_INET, address.c_str(), &unicast_) != 1) return;
  portmapBroadcast_ = addDatagramPort(port(portmap_), true);
  if (portmapBroadcast_ >= 0) return;
  // The unicast portmapper still works: a client that knows the address
  // finds the instrument; only a search by broadcast does not.
  const std::string text = "cannot hear broadcasts on UDP port " + std::to_string(port(portmap_)) +
                           " of every address: " + std::strerror(errno);
  instrument_.log().line("portmap", text);
  std::fprintf(stderr, "benchfw-sim: %s\n", text.c_str());
}

// A broadcast of the interface that holds our address (its networks'
// broadcast addresses, or 255.255.255.255 arriving on it), or a datagram
// sent to our own address.
bool Vxi11Server::broadcastIsOurs(in_addr to, unsigned interface) const {
  if (to.s_addr == unicast_.s_addr) return true;
  const auto holder = interfaceHolding(address());
  if (!holder) return false;
  if (to.s_addr == htonl(INADDR_BROADCAST)) return interface == holder->index;
  return std::any_of(holder->broadcasts.begin(), holder->broadcasts.end(),
                     [&](const in_addr& b) { return b.s_addr == to.s_addr; });
}

bool Vxi11Server::answer(std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>* out) {
  // Only the portmapper answers over UDP; the core channel is TCP-only.
  wire::rpc::XdrReader peek(datagram.data(), datagram.size());
  wire::rpc::CallHeader call;
  if (!wire::rpc::getCallHeader(peek, &call) || call.program != wire::rpc::portmap::kProgram)
    return false;
  const std::atomic<bool> never{false};
  Vxi11Calls calls(shared_, "portmap/udp", never);
  Vxi11Reply reply;
  calls.handle(datagram, &reply);
  if (!reply.send || !reply.head.seal(0)) return false;
  // A datagram is one whole message: no record mark.
  const auto head = reply.head.head();
  out->assign(head.begin() + 4, head.end());
  return true;
}

void Vxi11Server::datagramArrived(int index) {
  Datagram datagram;
  if (!receiveDatagram(portFd(index), kDatagramRoom, &datagram) || !instrument_.isUp()) return;
  const bool broadcast = index == portmapBroadcast_;
  if (broadcast) {
    if (!datagram.to || datagram.to->any.sa_family != AF_INET) return;
    if (!broadcastIsOurs(datagram.to->v4.sin_addr, datagram.interface)) return;
  }
  std::vector<std::uint8_t> reply;
  if (!answer(datagram.bytes, &reply)) return;
  if (broadcast) {
    instrument_.log().line("portmap/udp",
                           "answered a broadcast from " + addressText(datagram.from));
  }
  // From the unicast socket, whichever socket heard the call: the reply's
  // source is then the instrument's own address, never a broadcast one.
  sendto(portFd(portmapUdp_), reply.data(), reply.size(), MSG_DONTWAIT, &datagram.from.any,
         datagram.fromLength);
}

ServerBase::Ending Vxi11Server::serve(Connection& c) {
  instrument_.log().line(c.name, "connected");
  // The links and their locks go with `calls`, before the client learns of
  // the close.
  Vxi11Calls calls(shared_, c.name, c.dropRequested);
  wire::rpc::RecordAssembler record(shared_.maxRecvSize + kRecordSlack);
  for (;;) {
    if (c.dropRequested || stopping()) return {"dropped by the instrument"};
    std::size_t room = 0;
    std::uint8_t* at = record.prepare(&room);
    const Received got = receiveSome(c.fd, at, room);
    switch (got.kind) {
      case Received::Kind::quiet:
        if (calls.responsePending()) busy(c);
        if (auto quiet = idle(c)) return *quiet;
        continue;
      case Received::Kind::retry: continue;
      case Received::Kind::closed:
      case Received::Kind::failed: return receiveEnded(got);
      case Received::Kind::data: break;
    }
    busy(c);
    record.commit(got.size);
    if (record.tooLarge()) return {"record too large"};
    if (!record.complete()) continue;

    Vxi11Reply reply;
    calls.handle(record.record(), &reply);
    // A reply that ends the connection comes from a session that is dead:
    // by then every front refuses new clients (session.h).
    if (reply.send && !sendReply(c.fd, reply)) return {"send failed"};
    // A call may have waited long (a device_read's io_timeout, a lock):
    // the quiet time starts once it is answered.
    busy(c);
    record.reset();
    if (reply.dropAfter)
      return {reply.send ? "dropped by the instrument" : "dropped without a reply"};
  }
}

}  // namespace benchfw::sim
