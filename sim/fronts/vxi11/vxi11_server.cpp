#include "sim/fronts/vxi11/vxi11_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "wire/portmap.h"
#include "wire/rpc/message.h"
#include "wire/rpc/record.h"

namespace benchfw::sim {
namespace {

// Room for the RPC header and fixed arguments around a maximal write; a
// record beyond that is not a call we would accept, so the connection goes.
constexpr std::size_t kRecordSlack = 64 * 1024;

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
  return true;
}

void Vxi11Server::datagramArrived(int index) {
  std::vector<std::uint8_t> datagram(8192);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = portFd(index);
  const ssize_t n = recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&peer), &length);
  if (n <= 0 || !instrument_.isUp()) return;
  // Only the portmapper answers over UDP; the core channel is TCP-only.
  wire::rpc::XdrReader peek(datagram.data(), static_cast<std::size_t>(n));
  wire::rpc::CallHeader call;
  if (!wire::rpc::getCallHeader(peek, &call) || call.program != wire::rpc::portmap::kProgram)
    return;
  const std::atomic<bool> never{false};
  Vxi11Calls calls(shared_, "portmap/udp", never);
  Vxi11Reply reply;
  calls.handle({datagram.data(), static_cast<std::size_t>(n)}, &reply);
  if (!reply.send || !reply.head.seal(0)) return;
  // A datagram is one whole message: no record mark.
  const auto head = reply.head.head();
  sendto(fd, head.data() + 4, head.size() - 4, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer),
         length);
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
