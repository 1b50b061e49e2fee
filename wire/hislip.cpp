#include "wire/hislip.h"

namespace benchfw::hislip {

void putU64(std::uint64_t value, std::uint8_t out[8]) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

std::uint64_t getU64(const std::uint8_t in[8]) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

void putHeader(const Header& header, std::uint8_t out[kHeaderSize]) {
  out[0] = 'H';
  out[1] = 'S';
  out[2] = header.type;
  out[3] = header.control;
  for (int i = 0; i < 4; ++i)
    out[4 + i] = static_cast<std::uint8_t>(header.parameter >> (8 * (3 - i)));
  putU64(header.length, out + 8);
}

bool getHeader(const std::uint8_t in[kHeaderSize], Header* out) {
  if (in[0] != 'H' || in[1] != 'S') return false;
  out->type = in[2];
  out->control = in[3];
  out->parameter = (std::uint32_t{in[4]} << 24) | (std::uint32_t{in[5]} << 16) |
                   (std::uint32_t{in[6]} << 8) | in[7];
  out->length = getU64(in + 8);
  return true;
}

std::string typeName(std::uint8_t type) {
  static const char* const kNames[] = {
      "Initialize", "InitializeResponse", "FatalError", "Error", "AsyncLock",
      "AsyncLockResponse", "Data", "DataEND", "DeviceClearComplete", "DeviceClearAcknowledge",
      "AsyncRemoteLocalControl", "AsyncRemoteLocalResponse", "Trigger", "Interrupted",
      "AsyncInterrupted", "AsyncMaximumMessageSize", "AsyncMaximumMessageSizeResponse",
      "AsyncInitialize", "AsyncInitializeResponse", "AsyncDeviceClear", "AsyncServiceRequest",
      "AsyncStatusQuery", "AsyncStatusResponse", "AsyncDeviceClearAcknowledge", "AsyncLockInfo",
      "AsyncLockInfoResponse"};
  if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
  return "type " + std::to_string(type);
}

}  // namespace benchfw::hislip
