// The simulated GPIB bus: how a stand-in for the GPIB driver's library
// (tests/gpib/fake_libgpib.cpp) reaches the devices benchfw-sim --gpib
// puts on a bus, over a Unix stream socket.
//
// One connection per device descriptor (and one for a board's listener
// checks); on it, one request and then its reply at a time. A request is
// what a controller does to one address on the bus: send bytes to it as a
// listener (EOI on the last one, or not), take bytes from it as a talker,
// serial-poll it, clear it, or check whether a device listens there.
// Numbers are little-endian.
//
//   request (16 bytes, then `size` data bytes for a write)
//     0  op         1 write, 2 read, 3 serial poll, 4 device clear,
//                   5 listener check
//     1  primary    0..30
//     2  secondary  0..30, or 0xFF for none
//     3  flags      bit 0: EOI with the last byte (write);
//                   bit 1: the read also ends after the byte `eos`;
//                   bit 2: ... compared on all 8 bits (else the low 7,
//                   as a GPIB driver does unless told BIN)
//     4  eos
//     5  0, 0, 0
//     8  timeout    milliseconds the device may take; 0xFFFFFFFF: no limit
//     12 size       write: bytes that follow; read: most bytes wanted
//   reply (8 bytes, then `count` data bytes for a read)
//     0  result     0 done, 1 no listener at the address, 2 timed out,
//                   3 malformed request; a listener check: 0 a device
//                   listens at the address, 1 none does
//     1  flags      bit 0: the read ended with END (EOI, or the eos byte)
//     2  status byte (serial poll)
//     3  0
//     4  count      write: bytes the device took; read: bytes that follow
#ifndef BENCHFW_WIRE_SIM_GPIB_BUS_H
#define BENCHFW_WIRE_SIM_GPIB_BUS_H

#include <cstddef>
#include <cstdint>

namespace benchfw::wire::sim_gpib_bus {

constexpr std::size_t kRequestSize = 16;
constexpr std::size_t kReplySize = 8;
// The most bytes one write carries or one read asks for.
constexpr std::uint32_t kMaxTransfer = 1u << 20;
constexpr std::uint8_t kNoSecondary = 0xFF;
constexpr std::uint32_t kNoTimeout = 0xFFFFFFFFu;

enum class Op : std::uint8_t { write = 1, read = 2, serialPoll = 3, clear = 4, findListener = 5 };
enum class Result : std::uint8_t { done = 0, noListener = 1, timedOut = 2, malformed = 3 };

struct Request {
  Op op = Op::write;
  std::uint8_t primary = 0;
  std::uint8_t secondary = kNoSecondary;
  bool eoi = false;
  bool eosEnabled = false;
  bool eosAllBits = false;
  std::uint8_t eos = 0;
  std::uint32_t timeoutMs = 0;
  std::uint32_t size = 0;
};

struct Reply {
  Result result = Result::done;
  bool end = false;
  std::uint8_t statusByte = 0;
  std::uint32_t count = 0;
};

void encodeRequest(const Request& request, std::uint8_t out[kRequestSize]);
// False for an unknown op, an address out of range or a size over kMaxTransfer.
bool decodeRequest(const std::uint8_t in[kRequestSize], Request* out);
void encodeReply(const Reply& reply, std::uint8_t out[kReplySize]);
// False for an unknown result or a count over kMaxTransfer.
bool decodeReply(const std::uint8_t in[kReplySize], Reply* out);

}  // namespace benchfw::wire::sim_gpib_bus

#endif
