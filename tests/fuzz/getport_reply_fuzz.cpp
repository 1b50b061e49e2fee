// Answers to the VXI-11 broadcast, as any host on the network may send
// them: ONC RPC replies to a portmapper GETPORT call, with any verifier,
// any status, any transaction ID and any length. The call's transaction ID
// is 1, as the seed corpus has it.
//
// Checked beyond sanitizers: a reply taken gives a port from 1 to 65535,
// and carries the call's transaction ID.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transports/vxi11/vxi11_broadcast.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t kXid = 1;
  const std::span<const std::uint8_t> reply(data, size);
  std::uint16_t port = 0;
  if (!benchfw::visa::readVxi11GetPortReply(reply, kXid, &port)) return 0;
  // The reply's first word is its transaction ID.
  const bool ours = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == kXid;
  if (port == 0 || !ours) std::abort();
  return 0;
}
