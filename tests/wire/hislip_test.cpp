// The HiSLIP header as it stands on the wire: big-endian fields behind
// "HS", and nothing else taken for a header. The header's numbers are held
// to the standard's, written out here from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/hislip.h"

namespace {

using namespace benchfw::wire::hislip;

// IVI-6.1 HiSLIP 1.0, "Message Type Value Definitions": each type's value
// and name as the standard gives them.
struct StandardType {
  std::uint8_t value;
  const char* name;
  std::uint8_t ours;
};
const StandardType kMessageTypes[] = {
    {0x00, "Initialize", kInitialize},
    {0x01, "InitializeResponse", kInitializeResponse},
    {0x02, "FatalError", kFatalError},
    {0x03, "Error", kError},
    {0x04, "AsyncLock", kAsyncLock},
    {0x05, "AsyncLockResponse", kAsyncLockResponse},
    {0x06, "Data", kData},
    {0x07, "DataEND", kDataEnd},
    {0x08, "DeviceClearComplete", kDeviceClearComplete},
    {0x09, "DeviceClearAcknowledge", kDeviceClearAcknowledge},
    {0x0A, "AsyncRemoteLocalControl", kAsyncRemoteLocalControl},
    {0x0B, "AsyncRemoteLocalResponse", kAsyncRemoteLocalResponse},
    {0x0C, "Trigger", kTrigger},
    {0x0D, "Interrupted", kInterrupted},
    {0x0E, "AsyncInterrupted", kAsyncInterrupted},
    {0x0F, "AsyncMaximumMessageSize", kAsyncMaximumMessageSize},
    {0x10, "AsyncMaximumMessageSizeResponse", kAsyncMaximumMessageSizeResponse},
    {0x11, "AsyncInitialize", kAsyncInitialize},
    {0x12, "AsyncInitializeResponse", kAsyncInitializeResponse},
    {0x13, "AsyncDeviceClear", kAsyncDeviceClear},
    {0x14, "AsyncServiceRequest", kAsyncServiceRequest},
    {0x15, "AsyncStatusQuery", kAsyncStatusQuery},
    {0x16, "AsyncStatusResponse", kAsyncStatusResponse},
    {0x17, "AsyncDeviceClearAcknowledge", kAsyncDeviceClearAcknowledge},
    {0x18, "AsyncLockInfo", kAsyncLockInfo},
    {0x19, "AsyncLockInfoResponse", kAsyncLockInfoResponse},
};

TEST(Hislip, MessageTypesAreTheStandards) {
  for (const StandardType& t : kMessageTypes) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.ours, t.value);
    EXPECT_EQ(typeName(t.value), t.name);
  }
}

// IVI-6.1 control codes and codes in the parameter, by the message that
// carries them: RMT-delivered (bit 0 of Data, DataEND, AsyncStatusQuery),
// overlapped mode (bit 0 of InitializeResponse and the clear's feature
// bitmaps), AsyncLock's request and release, AsyncLockResponse's results,
// the FatalError and Error codes; the first message ID, the ID of no
// particular message, the default port and version 1.0.
TEST(Hislip, CodesAreTheStandards) {
  const struct {
    const char* name;
    std::uint64_t standard;
    std::uint64_t ours;
  } codes[] = {
      {"RMT-delivered", 0x01, kRmtDelivered},
      {"overlapped", 0x01, kOverlapped},
      {"AsyncLock release", 0x00, kLockRelease},
      {"AsyncLock request", 0x01, kLockRequest},
      {"AsyncLockResponse failure", 0x00, kLockFailed},
      {"AsyncLockResponse success", 0x01, kLockGranted},
      {"AsyncLockResponse shared release", 0x02, kLockSharedReleased},
      {"AsyncLockResponse error", 0x03, kLockError},
      {"FatalError unidentified", 0x00, kFatalUnidentified},
      {"FatalError poorly formed header", 0x01, kFatalBadHeader},
      {"FatalError channels not established", 0x02, kFatalChannelsNotReady},
      {"FatalError invalid initialization", 0x03, kFatalBadInitialization},
      {"FatalError too many clients", 0x04, kFatalTooManyClients},
      {"Error unidentified", 0x00, kErrorUnidentified},
      {"Error unrecognized message type", 0x01, kErrorUnknownType},
      {"Error unrecognized control code", 0x02, kErrorUnknownControl},
      {"Error unrecognized vendor message", 0x03, kErrorUnknownVendorMessage},
      {"Error message too large", 0x04, kErrorTooLarge},
      {"first message ID", 0xFFFFFF00, kFirstMessageId},
      {"no particular message", 0xFFFFFFFF, kAnyMessageId},
      {"port", 4880, kDefaultPort},
      {"version 1.0", 0x0100, kVersion10},
      {"header size", 16, kHeaderSize},
  };
  for (const auto& c : codes) EXPECT_EQ(c.ours, c.standard) << c.name;
}

TEST(Hislip, HeaderOnTheWireAndBack) {
  std::uint8_t out[kHeaderSize];
  // IVI-6.1 "HiSLIP Message Format": "HS", type, control code, parameter
  // (4 bytes) and payload length (8 bytes), most significant byte first.
  putHeader({0x07, 0x01, 0xFFFFFF02, 0x0102030405060708ull}, out);
  EXPECT_EQ(
      std::vector<std::uint8_t>(out, out + kHeaderSize),
      (std::vector<std::uint8_t>{'H', 'S', 7, 1, 0xFF, 0xFF, 0xFF, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}));
  Header back;
  ASSERT_TRUE(getHeader(out, &back));
  EXPECT_EQ(back.type, 0x07);
  EXPECT_EQ(back.control, 0x01);
  EXPECT_EQ(back.parameter, 0xFFFFFF02u);
  EXPECT_EQ(back.length, 0x0102030405060708ull);
  out[1] = 's';
  EXPECT_FALSE(getHeader(out, &back));
}

TEST(Hislip, ParameterHalvesAndMessageIds) {
  EXPECT_EQ(joinHalves(0x0100, 0x4246), 0x01004246u);
  EXPECT_EQ(upperHalf(0x01004246u), 0x0100);
  EXPECT_EQ(lowerHalf(0x01004246u), 0x4246);
  EXPECT_EQ(nextMessageId(0xFFFFFF00u), 0xFFFFFF02u);
  EXPECT_EQ(nextMessageId(0xFFFFFFFEu), 0u);  // wraps
  EXPECT_EQ(typeName(200), "type 200");
}

}  // namespace
