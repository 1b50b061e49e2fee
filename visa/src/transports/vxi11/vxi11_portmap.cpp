/*
 * Makes one TCP connection to the portmapper and one GETPORT call through an RpcClient. The socket
 * closes when the client goes out of scope. Every failure, whether connect, call, RPC verdict or a
 * zero or out-of-range port, is reported as VI_ERROR_RSRC_NFOUND.
 */
#include "transports/vxi11/vxi11_portmap.h"

#include <utility>

#include "transports/vxi11/rpc_client.h"
#include "wire/portmap.h"
#include "wire/vxi11.h"

namespace benchfw::visa {

ViStatus lookupCorePort(const std::string& host, const Deadline& deadline, std::uint16_t* port) {
  using namespace wire::rpc;
  FileDescriptor fd;
  if (connectWithTimeout(host, portmap::kStandardPort, deadline.remainingMs(), &fd) != VI_SUCCESS)
    return VI_ERROR_RSRC_NFOUND;
  // A GETPORT reply is a few dozen bytes; anything bigger is not a portmapper.
  RpcClient portmapper(std::move(fd), portmap::kProgram, portmap::kVersion, 512, 1);
  // The port field of the mapping is sent as 0; the reply fills it in.
  portmap::putMapping(portmapper.begin(portmap::kProcGetPort).xdr(),
                      {vxi11::kCoreProgram, vxi11::kCoreVersion, portmap::kProtTcp, 0});
  RpcOutcome outcome{};
  XdrReader results(nullptr, 0);
  std::uint32_t found = 0;
  // The connect and the call share one deadline, so the call gets only what the connect left.
  if (portmapper.call(nullptr, 0, deadline, &outcome, &results) != VI_SUCCESS ||
      outcome != RpcOutcome::success || !results.getU32(&found) || found == 0 || found > 0xFFFF)
    return VI_ERROR_RSRC_NFOUND;
  *port = static_cast<std::uint16_t>(found);
  return VI_SUCCESS;
}

}  // namespace benchfw::visa
