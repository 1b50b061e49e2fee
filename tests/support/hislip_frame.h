// HiSLIP messages as the tests' own peers write them, from the standard's
// message format rather than from the library's or the simulator's code.
#ifndef BENCHFW_TESTS_SUPPORT_HISLIP_FRAME_H
#define BENCHFW_TESTS_SUPPORT_HISLIP_FRAME_H

#include <cstdint>
#include <string>

namespace benchfw::test {

// IVI-6.1 "HiSLIP Message Format": 'H' 'S', message type, control code, a
// 32-bit message parameter and a 64-bit payload length, both most
// significant byte first; then the payload. `length` overrides the length
// field, for messages that announce more (or less) than they carry.
inline std::string hislipFrame(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                               const std::string& payload = {}, std::uint64_t length = UINT64_MAX) {
  if (length == UINT64_MAX) length = payload.size();
  std::string out = {'H', 'S', static_cast<char>(type), static_cast<char>(control)};
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(parameter >> shift);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  return out + payload;
}

}  // namespace benchfw::test

#endif
