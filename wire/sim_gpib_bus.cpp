/*
 * Packs and unpacks the fixed-size request and reply frames of the simulated GPIB bus. Multi-byte
 * fields are little-endian, and reserved bytes are written as zero and ignored on reading. The
 * decoders check ranges before touching *out.
 */
#include "wire/sim_gpib_bus.h"

namespace benchfw::wire::sim_gpib_bus {
namespace {

constexpr std::uint8_t kFlagEoi = 0x01;
constexpr std::uint8_t kFlagEos = 0x02;
constexpr std::uint8_t kFlagEosAllBits = 0x04;
// This is the reply's flag byte, separate from the request's flags, so sharing 0x01 with kFlagEoi
// causes no clash.
constexpr std::uint8_t kFlagEnd = 0x01;
constexpr std::uint8_t kLargestAddress = 30;

void putU32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t getU32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
  return v;
}

}  // namespace

void encodeRequest(const Request& r, std::uint8_t out[kRequestSize]) {
  out[0] = static_cast<std::uint8_t>(r.op);
  out[1] = r.primary;
  out[2] = r.secondary;
  out[3] = static_cast<std::uint8_t>((r.eoi ? kFlagEoi : 0) | (r.eosEnabled ? kFlagEos : 0) |
                                     (r.eosAllBits ? kFlagEosAllBits : 0));
  out[4] = r.eos;
  // Bytes 5 to 7 are padding, which places the two 32-bit fields at offsets 8 and 12.
  out[5] = out[6] = out[7] = 0;
  putU32(out + 8, r.timeoutMs);
  putU32(out + 12, r.size);
}

bool decodeRequest(const std::uint8_t in[kRequestSize], Request* out) {
  // Any op byte from write's value up to findListener's value is accepted.
  if (in[0] < static_cast<std::uint8_t>(Op::write) ||
      in[0] > static_cast<std::uint8_t>(Op::findListener))
    return false;
  Request r;
  r.op = static_cast<Op>(in[0]);
  r.primary = in[1];
  r.secondary = in[2];
  r.eoi = (in[3] & kFlagEoi) != 0;
  r.eosEnabled = (in[3] & kFlagEos) != 0;
  r.eosAllBits = (in[3] & kFlagEosAllBits) != 0;
  r.eos = in[4];
  r.timeoutMs = getU32(in + 8);
  r.size = getU32(in + 12);
  // A secondary equal to kNoSecondary is exempt from the limit of 30; a size over kMaxTransfer is
  // rejected.
  if (r.primary > kLargestAddress ||
      (r.secondary != kNoSecondary && r.secondary > kLargestAddress) || r.size > kMaxTransfer)
    return false;
  *out = r;
  return true;
}

void encodeReply(const Reply& r, std::uint8_t out[kReplySize]) {
  out[0] = static_cast<std::uint8_t>(r.result);
  out[1] = r.end ? kFlagEnd : 0;
  out[2] = r.statusByte;
  out[3] = 0;
  putU32(out + 4, r.count);
}

bool decodeReply(const std::uint8_t in[kReplySize], Reply* out) {
  // Result bytes above malformed's value are rejected, and a count over kMaxTransfer fails below.
  if (in[0] > static_cast<std::uint8_t>(Result::malformed)) return false;
  Reply r;
  r.result = static_cast<Result>(in[0]);
  r.end = (in[1] & kFlagEnd) != 0;
  r.statusByte = in[2];
  r.count = getU32(in + 4);
  if (r.count > kMaxTransfer) return false;
  *out = r;
  return true;
}

}  // namespace benchfw::wire::sim_gpib_bus
