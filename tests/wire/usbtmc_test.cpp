// The USBTMC codec: a header's bytes on the wire, and the check of a
// Bulk-IN transfer against the request it answers, which decides what the
// library believes of a response.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/usbtmc.h"

namespace {

using namespace benchfw::usbtmc;

TEST(Usbtmc, HeadersOnTheWire) {
  std::uint8_t out[kHeaderSize];
  putDevDepMsgOut(out, 0x11, 0x01020304, true);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + kHeaderSize),
            (std::vector<std::uint8_t>{1, 0x11, 0xEE, 0, 4, 3, 2, 1, 1, 0, 0, 0}));
  putRequestDevDepMsgIn(out, 0xFF, 4096, true, '\n');
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + kHeaderSize),
            (std::vector<std::uint8_t>{2, 0xFF, 0x00, 0, 0, 0x10, 0, 0, 2, '\n', 0, 0}));
  EXPECT_EQ(nextBulkTag(254), 255);
  EXPECT_EQ(nextBulkTag(255), 1);  // never 0
  EXPECT_EQ(nextStatusTag(127), 2);
  EXPECT_EQ(nextStatusTag(0), 2);
}

// A DEV_DEP_MSG_IN transfer: header for `size` data bytes, `data` bytes
// and the alignment after them.
std::vector<std::uint8_t> response(std::uint8_t tag, std::uint32_t size, std::size_t data,
                                   bool eom = true) {
  std::vector<std::uint8_t> t(kHeaderSize);
  putDevDepMsgIn(t.data(), tag, size, eom, false);
  t.resize(kHeaderSize + data + alignmentBytes(data), 'x');
  return t;
}

TEST(Usbtmc, ResponsesCheckedAgainstTheirRequest) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> transfer;
    ResponseFault fault;
  };
  std::vector<Case> cases = {
      {"whole", response(7, 5, 5), ResponseFault::none},
      {"empty, with END", response(7, 0, 0), ResponseFault::none},
      {"without alignment bytes", {}, ResponseFault::none},
      {"short of a header", std::vector<std::uint8_t>(11, 2), ResponseFault::shortHeader},
      {"another request's", response(8, 5, 5), ResponseFault::wrongTag},
      {"more than asked", response(7, 65, 65), ResponseFault::tooLong},
      {"fewer bytes than announced", response(7, 9, 5), ResponseFault::sizeMismatch},
      {"bytes beyond the alignment", response(7, 1, 8), ResponseFault::sizeMismatch},
      {"not DEV_DEP_MSG_IN", {}, ResponseFault::badHeader},
      {"~bTag wrong", {}, ResponseFault::badHeader},
      {"reserved byte set", {}, ResponseFault::badHeader},
  };
  cases[2].transfer = response(7, 5, 5);
  cases[2].transfer.resize(kHeaderSize + 5);
  cases[8].transfer = response(7, 5, 5);
  cases[8].transfer[0] = kDevDepMsgOut;
  cases[9].transfer = response(7, 5, 5);
  cases[9].transfer[2] ^= 1;
  cases[10].transfer = response(7, 5, 5);
  cases[10].transfer[3] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    EXPECT_EQ(checkResponse(c.transfer.data(), c.transfer.size(), 7, 64, &r), c.fault);
    if (c.fault == ResponseFault::none) {
      EXPECT_TRUE(r.eom);
    }
  }
}

TEST(Usbtmc, CapabilitiesBothWays) {
  Capabilities offered;
  offered.termChar = true;
  offered.usb488 = true;
  offered.usb4882 = true;
  offered.usb488Device = 0x0F;
  std::uint8_t reply[kCapabilitiesSize];
  putCapabilities(reply, offered);
  Capabilities read;
  ASSERT_TRUE(getCapabilities(reply, sizeof reply, &read));
  EXPECT_TRUE(read.termChar && read.usb488 && read.usb4882);
  EXPECT_FALSE(read.remoteLocal || read.trigger || read.indicatorPulse);
  EXPECT_EQ(read.usb488Device, 0x0F);
  EXPECT_FALSE(getCapabilities(reply, sizeof reply - 1, &read));  // short
  reply[0] = kFailed;
  EXPECT_FALSE(getCapabilities(reply, sizeof reply, &read));
}

}  // namespace
