/*
 * Builds one portmapper GETPORT datagram for the VXI-11 core program and sends it from a single
 * IPv4 socket to each target. Replies are collected until the deadline. A reply counts only if it
 * carries this query's random xid and a port from 1 to 65535. Each answering source address
 * becomes one TCPIP resource name, listed once per host and up to kMaxBroadcastHosts names.
 */
#include "transports/vxi11/vxi11_broadcast.h"

#include <netinet/in.h>

#include <array>
#include <set>

#include "transports/tcpip_name.h"
#include "wire/portmap.h"
#include "wire/rpc/message.h"
#include "wire/rpc/xdr.h"
#include "wire/vxi11.h"

namespace benchfw::visa {

namespace {

// The call header and the mapping asked for: 40 + 16 bytes.
constexpr std::size_t kCallSize = wire::rpc::kCallHeaderSize + 16;
// A GETPORT reply is 28 bytes with an empty verifier; a verifier may hold
// up to 400 more. Anything bigger is no reply to this call.
constexpr std::size_t kMaxReplySize = 512;

}  // namespace

std::vector<std::uint8_t> vxi11GetPortCall(std::uint32_t xid) {
  using namespace wire::rpc;
  // The buffer is zeroed; the returned vector is trimmed to the bytes the writer actually wrote.
  std::array<std::uint8_t, kCallSize> buffer{};
  XdrWriter out(buffer.data(), buffer.size());
  putCallHeader(out,
                {xid, kRpcVersion, portmap::kProgram, portmap::kVersion, portmap::kProcGetPort});
  portmap::putMapping(out, {vxi11::kCoreProgram, vxi11::kCoreVersion, portmap::kProtTcp, 0});
  return std::vector<std::uint8_t>(buffer.data(), buffer.data() + out.size());
}

bool readVxi11GetPortReply(std::span<const std::uint8_t> datagram, std::uint32_t xid,
                           std::uint16_t* port) {
  using namespace wire::rpc;
  XdrReader in(datagram);
  ReplyHeader reply;
  std::uint32_t found = 0;
  // Short-circuit order means the port word is read only after a matching, successful header.
  if (!getReplyHeader(in, &reply) || reply.xid != xid || !reply.succeeded() || !in.getU32(&found) ||
      found == 0 || found > 0xFFFF)
    return false;
  *port = static_cast<std::uint16_t>(found);
  return true;
}

void findVxi11ByBroadcast(std::span<const UdpTarget> targets, const Deadline& deadline,
                          std::vector<std::string>* out) {
  if (targets.empty()) return;
  FileDescriptor fd = openQuerySocket(AF_INET);
  if (!fd.valid()) return;
  // A fresh random xid keeps replies to other queries from being counted.
  const std::uint32_t xid = randomQueryId();
  const std::vector<std::uint8_t> call = vxi11GetPortCall(xid);
  for (const UdpTarget& t : targets) {
    // The socket is AF_INET, so targets of any other family are skipped.
    if (t.family() == AF_INET) sendDatagram(fd.get(), t, call);
  }
  std::set<std::string> hosts;
  const int sockets[] = {fd.get()};
  receiveUntil(sockets, deadline, kMaxReplySize, [&](const Datagram& d) {
    std::uint16_t port = 0;
    // Once the cap is reached, later replies are dropped without being parsed.
    if (hosts.size() >= kMaxBroadcastHosts || !readVxi11GetPortReply(d.bytes, xid, &port)) return;
    const std::string host = numericAddress(*d.source);
    // A host heard through several broadcast addresses is listed only once.
    if (host.empty() || !hosts.insert(host).second) return;
    std::string name = tcpipInstrName(host, "inst0");
    if (!name.empty()) out->push_back(std::move(name));
  });
}

}  // namespace benchfw::visa
