// USBTMC with the USB488 subclass: the 12-byte bulk headers, the class
// requests on the control endpoint and the capabilities reply, shared by
// the VISA library (the host), the simulated USB instrument (the device)
// and the fuzz target.
//
// Every bulk transfer starts with a header: MsgID, bTag, ~bTag, a zero,
// TransferSize (little-endian), then bytes that depend on the MsgID. Data
// follows, then alignment bytes: the host sends zero to three, so that the
// transfer's length is a multiple of four; a device may send more, up to
// one short of its Bulk-IN packet size, to end a response with a short
// packet rather than a zero-length one.
#ifndef BENCHFW_WIRE_USBTMC_H
#define BENCHFW_WIRE_USBTMC_H

#include <cstddef>
#include <cstdint>

namespace benchfw::wire::usbtmc {

inline constexpr std::size_t kHeaderSize = 12;

// Interface class and subclass of a USBTMC interface; protocol 1 is USB488.
inline constexpr std::uint8_t kInterfaceClass = 0xFE;
inline constexpr std::uint8_t kInterfaceSubclass = 0x03;
inline constexpr std::uint8_t kProtocolUsb488 = 0x01;

// MsgID of a bulk header.
enum MsgId : std::uint8_t {
  kDevDepMsgOut = 1,
  kRequestDevDepMsgIn = 2,  // and, on Bulk-IN, DEV_DEP_MSG_IN
  kDevDepMsgIn = 2,
  kVendorSpecificOut = 126,
  kRequestVendorSpecificIn = 127,
  kTrigger = 128,
};

// Bits of byte 8.
inline constexpr std::uint8_t kEom = 0x01;              // DEV_DEP_MSG_OUT and _IN: END
inline constexpr std::uint8_t kTermCharEnabled = 0x02;  // REQUEST_DEV_DEP_MSG_IN
inline constexpr std::uint8_t kEndedOnTermChar = 0x02;  // DEV_DEP_MSG_IN

// bmRequestType of the class requests: IN, class, to the interface or to
// an endpoint.
inline constexpr std::uint8_t kToInterface = 0xA1;
inline constexpr std::uint8_t kToEndpoint = 0xA2;

enum Request : std::uint8_t {
  kInitiateAbortBulkOut = 1,
  kCheckAbortBulkOutStatus = 2,
  kInitiateAbortBulkIn = 3,
  kCheckAbortBulkInStatus = 4,
  kInitiateClear = 5,
  kCheckClearStatus = 6,
  kGetCapabilities = 7,
  kIndicatorPulse = 64,
  kReadStatusByte = 128,  // USB488
  kRenControl = 160,
  kGoToLocal = 161,
  kLocalLockout = 162,
};

// Reply lengths (wLength) of the requests.
inline constexpr std::uint16_t kAbortReplySize = 2;
inline constexpr std::uint16_t kCheckAbortReplySize = 8;
inline constexpr std::uint16_t kClearReplySize = 1;
inline constexpr std::uint16_t kCheckClearReplySize = 2;
inline constexpr std::uint16_t kCapabilitiesSize = 0x18;
inline constexpr std::uint16_t kStatusByteReplySize = 3;

// USBTMC_status, the first byte of every class request's reply.
enum Status : std::uint8_t {
  kSuccess = 0x01,
  kPending = 0x02,
  kFailed = 0x80,
  kTransferNotInProgress = 0x81,
  kSplitNotInProgress = 0x82,
  kSplitInProgress = 0x83,
  // USB488, READ_STATUS_BYTE only: a notification is still queued on
  // Interrupt-IN; the host reads it and asks again.
  kInterruptInBusy = 0x20,
};

// wValue of REN_CONTROL: bit 0 asserts REN (the device may go remote).
inline constexpr std::uint16_t kRenAssert = 0x0001;

// An Interrupt-IN notification answering READ_STATUS_BYTE: bNotify1 is
// 0x80 | bTag, bNotify2 the status byte. bNotify1 0x81 is a service
// request.
inline constexpr std::uint8_t kNotifyStatusByte = 0x80;
inline constexpr std::uint8_t kNotifyServiceRequest = 0x81;
inline constexpr std::size_t kNotificationSize = 2;

// bTag of bulk transfers: 1 to 255, never the previous one (0 is skipped).
inline std::uint8_t nextBulkTag(std::uint8_t previous) {
  return previous == 255 ? 1 : static_cast<std::uint8_t>(previous + 1);
}
// bTag of READ_STATUS_BYTE: 2 to 127.
inline std::uint8_t nextStatusTag(std::uint8_t previous) {
  return previous < 2 || previous >= 127 ? 2 : static_cast<std::uint8_t>(previous + 1);
}

// Zero to three bytes that bring header plus `dataSize` to a multiple of 4.
inline std::size_t alignmentBytes(std::size_t dataSize) { return (4 - dataSize % 4) % 4; }

// ---- headers -----------------------------------------------------------------

// Writes the header of a DEV_DEP_MSG_OUT transfer carrying `size` bytes.
void putDevDepMsgOut(std::uint8_t out[kHeaderSize], std::uint8_t tag, std::uint32_t size, bool eom);
// Writes a REQUEST_DEV_DEP_MSG_IN for at most `maxSize` bytes; with
// `termCharEnabled` the device ends the response after `termChar`.
void putRequestDevDepMsgIn(std::uint8_t out[kHeaderSize], std::uint8_t tag, std::uint32_t maxSize,
                           bool termCharEnabled, std::uint8_t termChar);
// Writes the header of a DEV_DEP_MSG_IN response.
void putDevDepMsgIn(std::uint8_t out[kHeaderSize], std::uint8_t tag, std::uint32_t size, bool eom,
                    bool endedOnTermChar);

// Any bulk header, as it came.
struct BulkHeader {
  std::uint8_t msgId = 0;
  std::uint8_t tag = 0;
  std::uint32_t transferSize = 0;
  std::uint8_t attributes = 0;  // byte 8
  std::uint8_t termChar = 0;    // byte 9
};

// Reads the header at the start of `data`: false when there are fewer than
// 12 bytes or ~bTag is not the inverse of bTag.
bool getBulkHeader(const std::uint8_t* data, std::size_t size, BulkHeader* out);

// Why a Bulk-IN transfer is not an acceptable answer to a request.
enum class ResponseFault {
  none,
  shortHeader,   // fewer than 12 bytes
  badHeader,     // not DEV_DEP_MSG_IN, ~bTag wrong, reserved byte set
  wrongTag,      // a response to another request
  tooLong,       // more data than the request allowed
  sizeMismatch,  // TransferSize disagrees with the bytes that came
};

// A DEV_DEP_MSG_IN response, checked against the request it answers.
struct Response {
  std::uint32_t size = 0;  // data bytes, right after the header
  bool eom = false;
  bool endedOnTermChar = false;
};

// The most alignment bytes a device may put after a response's data on a
// Bulk-IN endpoint of `maxPacket` bytes a packet.
inline std::size_t mostAlignmentIn(std::size_t maxPacket) {
  return maxPacket > 4 ? maxPacket - 1 : 3;
}

// Checks one whole Bulk-IN transfer (header, data, alignment) as the
// answer to REQUEST_DEV_DEP_MSG_IN `tag` for at most `requested` bytes,
// from an endpoint of `maxPacket` bytes a packet.
ResponseFault checkResponse(const std::uint8_t* transfer, std::size_t size, std::uint8_t tag,
                            std::uint32_t requested, std::size_t maxPacket, Response* out);

// ---- capabilities ----------------------------------------------------------

struct Capabilities {
  bool termChar = false;  // the device ends a response on TermChar
  bool indicatorPulse = false;
  bool usb488 = false;       // the USB488 bytes are present
  bool usb4882 = false;      // an IEEE 488.2 interface
  bool remoteLocal = false;  // REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT
  bool trigger = false;
  std::uint8_t usb488Device = 0;  // byte 15: SCPI, SR1, RL1, DT1
};

// The reply to GET_CAPABILITIES; false when it is short or not SUCCESS.
bool getCapabilities(const std::uint8_t* reply, std::size_t size, Capabilities* out);
// The device's side: the reply for these capabilities.
void putCapabilities(std::uint8_t out[kCapabilitiesSize], const Capabilities& caps);

}  // namespace benchfw::wire::usbtmc

#endif
