// The simulated GPIB bus's frames: the documented bytes, and headers the
// simulator must refuse rather than act on.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/sim_gpib_bus.h"

namespace benchfw::wire::sim_gpib_bus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each expected byte is written out by hand: op at byte 0, primary at 1, secondary at 2 (0xFF when
// unset, as kNoSecondary), flags at 3 and the EOS character at 4. The timeout sits at bytes 8-11
// and the size at 12-15, both little-endian.
TEST(SimGpibBus, FramesCarryTheDocumentedBytes) {
  Request request;
  request.op = Op::read;
  request.primary = 17;
  request.eosEnabled = true;
  request.eos = '\n';
  // Distinct bytes in every position show the byte order: 0x01020304 must land as 4, 3, 2, 1.
  request.timeoutMs = 0x01020304;
  request.size = 0x00010000;
  Bytes head(kRequestSize);
  encodeRequest(request, head.data());
  EXPECT_EQ(head, (Bytes{2, 17, 0xFF, 0x02, '\n', 0, 0, 0, 4, 3, 2, 1, 0, 0, 1, 0}));
  Request decoded;
  ASSERT_TRUE(decodeRequest(head.data(), &decoded));
  EXPECT_EQ(decoded.op, Op::read);
  EXPECT_EQ(decoded.secondary, kNoSecondary);
  EXPECT_TRUE(decoded.eosEnabled && !decoded.eoi && !decoded.eosAllBits);
  // Setting eosAllBits adds 0x04 to the flags byte beside eosEnabled's 0x02, giving 0x06.
  request.eosAllBits = true;
  encodeRequest(request, head.data());
  EXPECT_EQ(head[3], 0x06);
  ASSERT_TRUE(decodeRequest(head.data(), &decoded));
  EXPECT_TRUE(decoded.eosAllBits);
  EXPECT_EQ(decoded.timeoutMs, request.timeoutMs);

  Reply reply;
  reply.result = Result::timedOut;
  reply.end = true;
  reply.statusByte = 0x50;
  reply.count = 7;
  Bytes replyHead(kReplySize);
  encodeReply(reply, replyHead.data());
  // Reply layout: the result at byte 0, the end flag at 1, the status byte at 2, and the count
  // little-endian at bytes 4-7.
  EXPECT_EQ(replyHead, (Bytes{2, 1, 0x50, 0, 7, 0, 0, 0}));
  Reply back;
  ASSERT_TRUE(decodeReply(replyHead.data(), &back));
  EXPECT_EQ(back.result, Result::timedOut);
  EXPECT_TRUE(back.end);
  EXPECT_EQ(back.count, 7u);
}

TEST(SimGpibBus, MalformedHeadersAreRefused) {
  // Each header is well formed except in one field, so a refusal can only come from that field.
  // The last one's size bytes 1, 0, 0x10, 0 read as 0x00100001.
  const Bytes requests[] = {
      {0, 17, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // no such op
      {6, 17, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 31, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},     // primary out of range
      {1, 17, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},       // secondary out of range
      {1, 17, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x10, 0},  // more than a transfer
  };
  for (const Bytes& head : requests) {
    Request r;
    // The first two bytes are printed to tell which case was wrongly accepted.
    EXPECT_FALSE(decodeRequest(head.data(), &r)) << int{head[0]} << " " << int{head[1]};
  }
  Reply reply;
  // A result byte of 4 is outside the known results.
  EXPECT_FALSE(decodeReply(Bytes{4, 0, 0, 0, 0, 0, 0, 0}.data(), &reply));
  // The same 0x00100001, as a reply's count, is refused as well.
  EXPECT_FALSE(decodeReply(Bytes{0, 0, 0, 0, 1, 0, 0x10, 0}.data(), &reply));
}

}  // namespace
}  // namespace benchfw::wire::sim_gpib_bus
