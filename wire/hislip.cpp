/*
 * Converts HiSLIP headers and 8-byte payloads between structs and wire bytes, with every
 * multi-byte field big-endian through the shared helpers, and names message types for logs.
 */
#include "wire/hislip.h"

#include "wire/big_endian.h"

namespace benchfw::wire::hislip {

void putU64(std::uint64_t value, std::uint8_t out[8]) { wire::storeBe64(out, value); }

std::uint64_t getU64(const std::uint8_t in[8]) { return wire::loadBe64(in); }

void putHeader(const Header& header, std::uint8_t out[kHeaderSize]) {
  // The two-byte "HS" prologue comes first, then the type and control code at offsets 2 and 3, the
  // parameter at 4 and the length at 8.
  out[0] = 'H';
  out[1] = 'S';
  out[2] = header.type;
  out[3] = header.control;
  wire::storeBe32(out + 4, header.parameter);
  wire::storeBe64(out + 8, header.length);
}

bool getHeader(const std::uint8_t in[kHeaderSize], Header* out) {
  // Only the prologue is checked: an unknown type or control code is returned as it stands for the
  // caller to answer, and `out` is left untouched on failure.
  if (in[0] != 'H' || in[1] != 'S') return false;
  out->type = in[2];
  out->control = in[3];
  out->parameter = wire::loadBe32(in + 4);
  out->length = wire::loadBe64(in + 8);
  return true;
}

std::string typeName(std::uint8_t type) {
  // Indexed by the type byte, so the order must follow MessageType's values 0 to 25.
  static const char* const kNames[] = {"Initialize",
                                       "InitializeResponse",
                                       "FatalError",
                                       "Error",
                                       "AsyncLock",
                                       "AsyncLockResponse",
                                       "Data",
                                       "DataEND",
                                       "DeviceClearComplete",
                                       "DeviceClearAcknowledge",
                                       "AsyncRemoteLocalControl",
                                       "AsyncRemoteLocalResponse",
                                       "Trigger",
                                       "Interrupted",
                                       "AsyncInterrupted",
                                       "AsyncMaximumMessageSize",
                                       "AsyncMaximumMessageSizeResponse",
                                       "AsyncInitialize",
                                       "AsyncInitializeResponse",
                                       "AsyncDeviceClear",
                                       "AsyncServiceRequest",
                                       "AsyncStatusQuery",
                                       "AsyncStatusResponse",
                                       "AsyncDeviceClearAcknowledge",
                                       "AsyncLockInfo",
                                       "AsyncLockInfoResponse"};
  // 7 gives "DataEND"; 200, a vendor type, gives "type 200".
  if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
  return "type " + std::to_string(type);
}

}  // namespace benchfw::wire::hislip
