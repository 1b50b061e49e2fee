// HiSLIP framing: the 16-byte message header, the message types and the
// codes carried in it, shared by the VISA library (the client), the
// simulator's HiSLIP service (the server), the fuzz target and tests.
//
// A HiSLIP session runs over two TCP connections to one port (usually
// 4880): the synchronous channel carries the messages and responses in
// order, the asynchronous channel the out-of-band requests (status byte,
// lock, device clear) so that they overtake a long transfer. Every
// message on either is a header, then `length` payload bytes:
//
//   "HS" | type (1) | control code (1) | parameter (4, big-endian) | length (8, big-endian)
#ifndef BENCHFW_WIRE_HISLIP_H
#define BENCHFW_WIRE_HISLIP_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace benchfw::wire::hislip {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint16_t kDefaultPort = 4880;

// Protocol version 1.0, as major byte and minor byte.
inline constexpr std::uint16_t kVersion10 = 0x0100;

enum MessageType : std::uint8_t {
  kInitialize = 0,
  kInitializeResponse = 1,
  kFatalError = 2,
  kError = 3,
  kAsyncLock = 4,
  kAsyncLockResponse = 5,
  kData = 6,
  kDataEnd = 7,
  kDeviceClearComplete = 8,
  kDeviceClearAcknowledge = 9,
  kAsyncRemoteLocalControl = 10,
  kAsyncRemoteLocalResponse = 11,
  kTrigger = 12,
  kInterrupted = 13,
  kAsyncInterrupted = 14,
  kAsyncMaximumMessageSize = 15,
  kAsyncMaximumMessageSizeResponse = 16,
  kAsyncInitialize = 17,
  kAsyncInitializeResponse = 18,
  kAsyncDeviceClear = 19,
  kAsyncServiceRequest = 20,
  kAsyncStatusQuery = 21,
  kAsyncStatusResponse = 22,
  kAsyncDeviceClearAcknowledge = 23,
  kAsyncLockInfo = 24,
  kAsyncLockInfoResponse = 25,
  // 26 to 127 belong to later protocol versions; 128 to 255 to vendors.
  kFirstVendorType = 128,
};

// Message IDs: the client numbers its Data, DataEND and Trigger messages
// from this value up in steps of two (wrapping), and starts again here
// after a device clear. A server's response carries the ID of the message
// it answers; this one stands for "no particular message".
inline constexpr std::uint32_t kFirstMessageId = 0xFFFFFF00u;
inline constexpr std::uint32_t kAnyMessageId = 0xFFFFFFFFu;
inline constexpr std::uint32_t nextMessageId(std::uint32_t id) { return id + 2; }

// Control code bit 0 of Data, DataEND and AsyncStatusQuery from the
// client: a complete response has arrived since its previous message.
inline constexpr std::uint8_t kRmtDelivered = 0x01;
// Control code bit 0 of InitializeResponse and of the device-clear
// feature bitmaps: overlapped mode (0: synchronized).
inline constexpr std::uint8_t kOverlapped = 0x01;

// AsyncLock control codes from the client, and AsyncLockResponse's.
inline constexpr std::uint8_t kLockRelease = 0;
inline constexpr std::uint8_t kLockRequest = 1;
inline constexpr std::uint8_t kLockFailed = 0;
inline constexpr std::uint8_t kLockGranted = 1;
inline constexpr std::uint8_t kLockSharedReleased = 2;
inline constexpr std::uint8_t kLockError = 3;

// FatalError codes (the sender closes both channels after it).
enum FatalCode : std::uint8_t {
  kFatalUnidentified = 0,
  kFatalBadHeader = 1,
  kFatalChannelsNotReady = 2,
  kFatalBadInitialization = 3,
  kFatalTooManyClients = 4,
};

// Error codes (the session goes on).
enum ErrorCode : std::uint8_t {
  kErrorUnidentified = 0,
  kErrorUnknownType = 1,
  kErrorUnknownControl = 2,
  kErrorUnknownVendorMessage = 3,
  kErrorTooLarge = 4,
};

struct Header {
  std::uint8_t type = 0;
  std::uint8_t control = 0;
  std::uint32_t parameter = 0;
  std::uint64_t length = 0;
};

// Writes the 16 header bytes.
void putHeader(const Header& header, std::uint8_t out[kHeaderSize]);
// Reads 16 header bytes; false when they do not begin with "HS".
bool getHeader(const std::uint8_t in[kHeaderSize], Header* out);

// The parameter of Initialize and InitializeResponse: a version in the
// upper half, a vendor ID or session ID in the lower.
inline constexpr std::uint32_t joinHalves(std::uint16_t upper, std::uint16_t lower) {
  return (std::uint32_t{upper} << 16) | lower;
}
inline constexpr std::uint16_t upperHalf(std::uint32_t parameter) {
  return static_cast<std::uint16_t>(parameter >> 16);
}
inline constexpr std::uint16_t lowerHalf(std::uint32_t parameter) {
  return static_cast<std::uint16_t>(parameter & 0xFFFF);
}

// An 8-byte payload (AsyncMaximumMessageSize and its response), big-endian.
void putU64(std::uint64_t value, std::uint8_t out[8]);
std::uint64_t getU64(const std::uint8_t in[8]);

// "DataEND", "AsyncLock", "type 200": for logs.
std::string typeName(std::uint8_t type);

}  // namespace benchfw::wire::hislip

#endif
