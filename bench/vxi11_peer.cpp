// The VXI-11 discard peer: a portmapper and a core channel on loopback, in
// one thread each, that take device_write chunks without looking at them
// and answer the device_read behind each download's "*OPC?" with "1\n".
// Only what the benchmark's session needs is served.
#include <memory>
#include <string>
#include <utility>

#include "rpc_server.h"
#include "transfer_peers.h"
#include "wire/portmap.h"
#include "wire/vxi11.h"

namespace benchfw::bench {

using namespace benchfw::wire::rpc;
using test::RpcCall;
using test::RpcConnection;
using test::RpcServer;

// Holds what both RPC servers' handlers share. The handlers capture a reference to it, so it must
// outlive both servers, which it owns.
struct Vxi11DiscardPeer::Impl {
  Impl(std::size_t bytes, std::uint32_t maxRecv, std::string at)
      : messageBytes(bytes), maxRecvSize(maxRecv), address(std::move(at)) {}
  std::size_t messageBytes;
  std::uint32_t maxRecvSize;
  std::string address;
  // Grows with each device_write and drops by messageBytes at each answered device_read, so any
  // surplus counts toward the next download.
  std::size_t seen = 0;  // bytes of the current download
  std::unique_ptr<RpcServer> core;
  std::unique_ptr<RpcServer> portmapper;

  void answerCore(const RpcCall& call, RpcConnection& connection) {
    XdrReader in(call.args.data(), call.args.size());
    switch (call.header.procedure) {
      case vxi11::kCreateLink:
        return connection.reply(call.header.xid, [&](XdrWriter& out) {
          // The link's answer carries maxRecvSize, the chunk size the client is told to keep
          // device_write within.
          vxi11::putCreateLinkResp(out, {0, 1, 0, maxRecvSize});
        });
      case vxi11::kDeviceWrite: {
        vxi11::WriteParms p;
        // Arguments that do not decode close the connection instead of getting a reply.
        if (!vxi11::getWriteParms(in, &p)) return connection.close();
        seen += p.data.size();
        return connection.reply(call.header.xid, [&](XdrWriter& out) {
          // Each chunk is reported as fully written; its bytes are only counted.
          vxi11::putWriteResp(out, {0, static_cast<std::uint32_t>(p.data.size())});
        });
      }
      case vxi11::kDeviceRead: {
        // A read before a whole message gets kIoTimeout and no data. Once seen reaches
        // messageBytes, it gets "1\n" with kReasonEnd. For example, with messageBytes 100: at seen
        // 60 it times out; at seen 130 it answers and seen becomes 30.
        const bool whole = seen >= messageBytes;
        if (whole) seen -= messageBytes;
        static const std::uint8_t kOne[] = {'1', '\n'};
        return connection.reply(call.header.xid, [&](XdrWriter& out) {
          out.putI32(whole ? 0 : vxi11::kIoTimeout);
          out.putI32(whole ? vxi11::kReasonEnd : 0);
          out.putOpaque(kOne, whole ? 2 : 0);
        });
      }
      default:  // destroy_link and anything else: no error
        return connection.reply(call.header.xid, [](XdrWriter& out) { out.putI32(0); });
    }
  }

  void answerPortmapper(const RpcCall& call, RpcConnection& connection) {
    connection.reply(call.header.xid, [&](XdrWriter& out) {
      // Any GETPORT gets the core server's port whatever program it names; other procedures get an
      // empty result.
      if (call.header.procedure == portmap::kProcGetPort) out.putU32(core->port());
    });
  }
};

Vxi11DiscardPeer::Vxi11DiscardPeer(std::size_t messageBytes, std::uint32_t maxRecvSize,
                                   std::string address)
    : impl_(new Impl(messageBytes, maxRecvSize, std::move(address))) {
  Impl& impl = *impl_;
  // The core server takes port 0 and a limit of maxRecvSize plus 1024, while the portmapper gets
  // 1024. The margin leaves room beyond a full chunk.
  impl.core = std::make_unique<RpcServer>(
      0, [&impl](const RpcCall& call, RpcConnection& c) { impl.answerCore(call, c); },
      maxRecvSize + 1024, impl.address.c_str());
  // The portmapper binds the standard port on this peer's own address, so each peer needs a
  // distinct address.
  impl.portmapper = std::make_unique<RpcServer>(
      portmap::kStandardPort,
      [&impl](const RpcCall& call, RpcConnection& c) { impl.answerPortmapper(call, c); }, 1024,
      impl.address.c_str());
}

// Destroying Impl destroys portmapper before core, the reverse of their declaration.
Vxi11DiscardPeer::~Vxi11DiscardPeer() { delete impl_; }

std::string Vxi11DiscardPeer::resource() const {
  return "TCPIP0::" + impl_->address + "::inst0::INSTR";
}

}  // namespace benchfw::bench
