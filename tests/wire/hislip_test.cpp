// The HiSLIP header as it stands on the wire: big-endian fields behind
// "HS", and nothing else taken for a header.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/hislip.h"

namespace {

using namespace benchfw::hislip;

TEST(Hislip, HeaderOnTheWireAndBack) {
  std::uint8_t out[kHeaderSize];
  putHeader({kDataEnd, kRmtDelivered, 0xFFFFFF02, 0x0102030405060708ull}, out);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + kHeaderSize),
            (std::vector<std::uint8_t>{'H', 'S', 7, 1, 0xFF, 0xFF, 0xFF, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}));
  Header back;
  ASSERT_TRUE(getHeader(out, &back));
  EXPECT_EQ(back.type, kDataEnd);
  EXPECT_EQ(back.control, kRmtDelivered);
  EXPECT_EQ(back.parameter, 0xFFFFFF02u);
  EXPECT_EQ(back.length, 0x0102030405060708ull);
  out[1] = 's';
  EXPECT_FALSE(getHeader(out, &back));
}

TEST(Hislip, ParameterHalvesAndMessageIds) {
  EXPECT_EQ(joinHalves(kVersion10, 0x4246), 0x01004246u);
  EXPECT_EQ(upperHalf(0x01004246u), kVersion10);
  EXPECT_EQ(lowerHalf(0x01004246u), 0x4246);
  EXPECT_EQ(nextMessageId(kFirstMessageId), 0xFFFFFF02u);
  EXPECT_EQ(nextMessageId(0xFFFFFFFEu), 0u);  // wraps
  EXPECT_EQ(typeName(kAsyncStatusQuery), "AsyncStatusQuery");
  EXPECT_EQ(typeName(200), "type 200");
}

}  // namespace
