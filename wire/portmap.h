// The portmapper (version 2): where a client learns the TCP port of an RPC
// program such as the VXI-11 core channel. Numbers and the one structure
// GETPORT carries; field order is wire order.
#ifndef BENCHFW_WIRE_PORTMAP_H
#define BENCHFW_WIRE_PORTMAP_H

#include <cstdint>

#include "wire/rpc/xdr.h"

namespace benchfw::wire::rpc::portmap {

inline constexpr std::uint32_t kProgram = 100000;
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::uint32_t kProcNull = 0;
inline constexpr std::uint32_t kProcGetPort = 3;
inline constexpr std::uint32_t kProtTcp = 6;
inline constexpr std::uint32_t kProtUdp = 17;
inline constexpr std::uint16_t kStandardPort = 111;

struct Mapping {
  std::uint32_t program = 0;
  std::uint32_t version = 0;
  std::uint32_t protocol = 0;
  std::uint32_t port = 0;
};
void putMapping(XdrWriter& out, const Mapping& m);
bool getMapping(XdrReader& in, Mapping* m);

}  // namespace benchfw::wire::rpc::portmap

#endif
