// The USBTMC codec against the standard's own byte layouts: a header's
// bytes on the wire, the check of a Bulk-IN transfer against the request
// it answers (which decides what the library believes of a response), and
// the capabilities reply. Every byte the tests expect is written out here
// from USBTMC 1.0 and USB488 1.0, never taken from wire/usbtmc.h.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/usbtmc.h"

namespace {

using namespace benchfw::wire::usbtmc;
using Bytes = std::vector<std::uint8_t>;

// USBTMC 1.0, 3.2 (Tables 1, 3 and 4): DEV_DEP_MSG_OUT and
// REQUEST_DEV_DEP_MSG_IN headers -- MsgID, bTag, ~bTag, 0x00, TransferSize
// little-endian, bmTransferAttributes (D0 EOM; D1 TermCharEnabled), TermChar,
// two reserved bytes.
TEST(Usbtmc, HeadersOnTheWire) {
  std::uint8_t out[kHeaderSize];
  putDevDepMsgOut(out, 0x11, 0x01020304, true);
  EXPECT_EQ(Bytes(out, out + kHeaderSize), (Bytes{0x01, 0x11, 0xEE, 0, 4, 3, 2, 1, 0x01, 0, 0, 0}));
  putDevDepMsgOut(out, 0x5B, 7, false);
  EXPECT_EQ(Bytes(out, out + kHeaderSize), (Bytes{0x01, 0x5B, 0xA4, 0, 7, 0, 0, 0, 0x00, 0, 0, 0}));
  putRequestDevDepMsgIn(out, 0xFF, 4096, true, '\n');
  EXPECT_EQ(Bytes(out, out + kHeaderSize),
            (Bytes{0x02, 0xFF, 0x00, 0, 0, 0x10, 0, 0, 0x02, '\n', 0, 0}));
  putRequestDevDepMsgIn(out, 0x02, 64, false, '\n');
  EXPECT_EQ(Bytes(out, out + kHeaderSize),
            (Bytes{0x02, 0x02, 0xFD, 0, 64, 0, 0, 0, 0x00, 0, 0, 0}));
  // bTag: 1 to 255, never the previous one (3.2, Table 1); READ_STATUS_BYTE's
  // 2 to 127 (USB488 1.0, 4.3.1).
  EXPECT_EQ(nextBulkTag(254), 255);
  EXPECT_EQ(nextBulkTag(255), 1);
  EXPECT_EQ(nextStatusTag(127), 2);
  EXPECT_EQ(nextStatusTag(0), 2);
}

// USBTMC 1.0, 3.3.1, Table 9: a DEV_DEP_MSG_IN transfer -- MsgID 0x02,
// bTag, ~bTag, 0x00, TransferSize little-endian, bmTransferAttributes (D0
// EOM, D1 ended on TermChar), three reserved bytes -- then `data` bytes and
// `alignment` bytes.
Bytes devDepMsgIn(std::uint8_t tag, std::uint32_t size, std::size_t data, std::size_t alignment,
                  std::uint8_t attributes = 0x01) {
  Bytes t = {0x02,
             tag,
             static_cast<std::uint8_t>(~tag),
             0x00,
             static_cast<std::uint8_t>(size),
             static_cast<std::uint8_t>(size >> 8),
             static_cast<std::uint8_t>(size >> 16),
             static_cast<std::uint8_t>(size >> 24),
             attributes,
             0x00,
             0x00,
             0x00};
  t.resize(t.size() + data, 'x');
  t.resize(t.size() + alignment, 0x00);
  return t;
}

TEST(Usbtmc, ResponsesCheckedAgainstTheirRequest) {
  struct Case {
    const char* name;
    Bytes transfer;
    ResponseFault fault;
  };
  Bytes notDevDepMsgIn = devDepMsgIn(7, 5, 5, 3);
  notDevDepMsgIn[0] = 0x01;
  Bytes inverseWrong = devDepMsgIn(7, 5, 5, 3);
  inverseWrong[2] ^= 1;
  Bytes reservedSet = devDepMsgIn(7, 5, 5, 3);
  reservedSet[3] = 1;
  const Case cases[] = {
      {"whole", devDepMsgIn(7, 5, 5, 3), ResponseFault::none},
      {"empty, with END", devDepMsgIn(7, 0, 0, 0), ResponseFault::none},
      {"without alignment bytes", devDepMsgIn(7, 5, 5, 0), ResponseFault::none},
      {"short of a header", Bytes(11, 2), ResponseFault::shortHeader},
      {"another request's", devDepMsgIn(8, 5, 5, 3), ResponseFault::wrongTag},
      {"more than asked", devDepMsgIn(7, 65, 65, 3), ResponseFault::tooLong},
      {"fewer bytes than announced", devDepMsgIn(7, 9, 5, 3), ResponseFault::sizeMismatch},
      {"not DEV_DEP_MSG_IN", notDevDepMsgIn, ResponseFault::badHeader},
      {"~bTag wrong", inverseWrong, ResponseFault::badHeader},
      {"reserved byte set", reservedSet, ResponseFault::badHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    EXPECT_EQ(checkResponse(c.transfer.data(), c.transfer.size(), 7, 64, 64, &r), c.fault);
    if (c.fault == ResponseFault::none) {
      EXPECT_TRUE(r.eom);
    }
  }
  Response r;
  const Bytes atTermChar = devDepMsgIn(7, 3, 3, 1, 0x02);
  ASSERT_EQ(checkResponse(atTermChar.data(), atTermChar.size(), 7, 64, 64, &r),
            ResponseFault::none);
  EXPECT_FALSE(r.eom);
  EXPECT_TRUE(r.endedOnTermChar);
  EXPECT_EQ(r.size, 3u);
}

// USBTMC 1.0, 3.3: instead of a zero-length packet a device may end a
// response with alignment bytes, up to wMaxPacketSize - 1 of them; one more
// is a transfer that runs on past its response.
TEST(Usbtmc, AlignmentUpToOneShortOfAPacket) {
  struct Case {
    std::size_t packet;
    std::size_t alignment;
    ResponseFault fault;
  };
  const Case cases[] = {
      {64, 3, ResponseFault::none},    {64, 4, ResponseFault::none},
      {64, 63, ResponseFault::none},   {64, 64, ResponseFault::sizeMismatch},
      {512, 511, ResponseFault::none}, {512, 512, ResponseFault::sizeMismatch},
      {8, 7, ResponseFault::none},     {8, 8, ResponseFault::sizeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("packet " + std::to_string(c.packet) + ", alignment " +
                 std::to_string(c.alignment));
    // 52 data bytes: header and data fill a 64-byte packet exactly.
    const Bytes transfer = devDepMsgIn(9, 52, 52, c.alignment);
    Response r;
    EXPECT_EQ(checkResponse(transfer.data(), transfer.size(), 9, 4096, c.packet, &r), c.fault);
    if (c.fault == ResponseFault::none) {
      EXPECT_EQ(r.size, 52u);
    }
  }
}

// USBTMC 1.0, 4.2.1.8, Table 37 and USB488 1.0, 4.2.2, Table 8: the
// GET_CAPABILITIES reply. Byte 0 USBTMC_status (0x01 SUCCESS), 2-3
// bcdUSBTMC, 4 interface capabilities (D2 INDICATOR_PULSE), 5 device
// capabilities (D0 TermChar), 12-13 bcdUSB488, 14 USB488 interface
// capabilities (D2 488.2 interface, D1 REN_CONTROL/GO_TO_LOCAL/
// LOCAL_LOCKOUT, D0 TRIGGER), 15 USB488 device capabilities (D3 SCPI,
// D2 SR1, D1 RL1, D0 DT1).
TEST(Usbtmc, CapabilitiesBothWays) {
  const Bytes reply = {0x01, 0x00, 0x00, 0x01, 0x04, 0x01, 0, 0, 0, 0, 0, 0,
                       0x00, 0x01, 0x06, 0x0F, 0,    0,    0, 0, 0, 0, 0, 0};
  Capabilities read;
  ASSERT_TRUE(getCapabilities(reply.data(), reply.size(), &read));
  EXPECT_TRUE(read.termChar && read.indicatorPulse && read.usb488 && read.usb4882 &&
              read.remoteLocal);
  EXPECT_FALSE(read.trigger);
  EXPECT_EQ(read.usb488Device, 0x0F);

  Capabilities offered;
  offered.termChar = true;
  offered.indicatorPulse = true;
  offered.usb488 = true;
  offered.usb4882 = true;
  offered.remoteLocal = true;
  offered.usb488Device = 0x0F;
  std::uint8_t written[kCapabilitiesSize];
  putCapabilities(written, offered);
  EXPECT_EQ(Bytes(written, written + sizeof written), reply);

  EXPECT_FALSE(getCapabilities(reply.data(), reply.size() - 1, &read));  // short
  Bytes failed = reply;
  failed[0] = 0x80;  // STATUS_FAILED
  EXPECT_FALSE(getCapabilities(failed.data(), failed.size(), &read));
}

}  // namespace
