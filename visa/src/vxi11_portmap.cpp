/*
 * Finds the TCP port of an instrument's VXI-11 core channel by asking the host's portmapper, whose
 * own port comes from an environment variable or else the standard one. Every failure along the
 * way, from the connection to a malformed reply, becomes VI_ERROR_RSRC_NFOUND.
 */
#include "vxi11_portmap.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "rpc_client.h"
#include "wire/portmap.h"
#include "wire/vxi11.h"

namespace benchfw::visa {

std::uint16_t portmapperPort() {
  const char* text = std::getenv(kPortmapperPortVariable);
  if (!text || !*text) return rpc::portmap::kStandardPort;
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  // The whole text must be a number from 1 to 65535: "1111x" stops short of the end and "70000" is
  // too large, so both fall back on the standard port.
  const auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end || value == 0 || value > 0xFFFF)
    return rpc::portmap::kStandardPort;
  return static_cast<std::uint16_t>(value);
}

ViStatus lookupCorePort(const std::string& host, const Deadline& deadline,
                        std::uint16_t* port) {
  using namespace rpc;
  FileDescriptor fd;
  if (connectWithTimeout(host, portmapperPort(), deadline.remainingMs(), &fd) != VI_SUCCESS)
    return VI_ERROR_RSRC_NFOUND;
  // A GETPORT reply is a few dozen bytes; anything bigger is not a portmapper.
  RpcClient portmapper(std::move(fd), portmap::kProgram, portmap::kVersion, 512, 1);
  // The mapping asks with port 0; the reply's single word is the registered port, and 0 there is
  // refused below.
  portmap::putMapping(portmapper.begin(portmap::kProcGetPort).xdr(),
                      {vxi11::kCoreProgram, vxi11::kCoreVersion, portmap::kProtTcp, 0});
  RpcOutcome outcome{};
  XdrReader results(nullptr, 0);
  std::uint32_t found = 0;
  if (portmapper.call(nullptr, 0, deadline, &outcome, &results) != VI_SUCCESS ||
      outcome != RpcOutcome::success || !results.getU32(&found) || found == 0 ||
      found > 0xFFFF)
    return VI_ERROR_RSRC_NFOUND;
  *port = static_cast<std::uint16_t>(found);
  return VI_SUCCESS;
}

}  // namespace benchfw::visa
