/*
 * Encodes and decodes the USBTMC bulk headers and the GET_CAPABILITIES reply, byte by byte. All
 * three header writers go through putHeader, which clears the whole header first, so the reserved
 * byte 3 and bytes 10 and 11 are zero unless set. getBulkHeader checks only the length and the
 * bTag/~bTag pair; checkResponse builds on it and adds the MsgID, reserved byte, tag and size
 * checks that judge one whole Bulk-IN transfer against the request it answers. getCapabilities and
 * putCapabilities read and write the same byte positions, so a reply written by one decodes to the
 * same flags with the other.
 */
#include "wire/usbtmc.h"

#include <cstring>

namespace benchfw::wire::usbtmc {
namespace {

void putU32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t getU32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

void putHeader(std::uint8_t out[kHeaderSize], std::uint8_t msgId, std::uint8_t tag,
               std::uint32_t size, std::uint8_t attributes, std::uint8_t termChar) {
  // Zeroing first keeps byte 3 at zero, which checkResponse requires, and leaves bytes 10 and 11
  // zero.
  std::memset(out, 0, kHeaderSize);
  out[0] = msgId;
  out[1] = tag;
  // Byte 2 is the one's complement of the tag, e.g. tag 0x05 gives 0xFA; getBulkHeader rejects any
  // header where this pair disagrees.
  out[2] = static_cast<std::uint8_t>(~tag);
  putU32(out + 4, size);
  out[8] = attributes;
  out[9] = termChar;
}

}  // namespace

void putDevDepMsgOut(std::uint8_t out[kHeaderSize], std::uint8_t tag, std::uint32_t size,
                     bool eom) {
  putHeader(out, kDevDepMsgOut, tag, size, eom ? kEom : 0, 0);
}

void putRequestDevDepMsgIn(std::uint8_t out[kHeaderSize], std::uint8_t tag, std::uint32_t maxSize,
                           bool termCharEnabled, std::uint8_t termChar) {
  // With the term char off, byte 9 is written as zero rather than as the caller's termChar.
  putHeader(out, kRequestDevDepMsgIn, tag, maxSize, termCharEnabled ? kTermCharEnabled : 0,
            termCharEnabled ? termChar : 0);
}

void putDevDepMsgIn(std::uint8_t out[kHeaderSize], std::uint8_t tag, std::uint32_t size, bool eom,
                    bool endedOnTermChar) {
  putHeader(out, kDevDepMsgIn, tag, size,
            static_cast<std::uint8_t>((eom ? kEom : 0) | (endedOnTermChar ? kEndedOnTermChar : 0)),
            0);
}

bool getBulkHeader(const std::uint8_t* data, std::size_t size, BulkHeader* out) {
  // The length test comes first so bytes 1 and 2 are never read from a short buffer; the MsgID and
  // the reserved byte are left to the caller.
  if (size < kHeaderSize || data[2] != static_cast<std::uint8_t>(~data[1])) return false;
  out->msgId = data[0];
  out->tag = data[1];
  out->transferSize = getU32(data + 4);
  out->attributes = data[8];
  out->termChar = data[9];
  return true;
}

ResponseFault checkResponse(const std::uint8_t* transfer, std::size_t size, std::uint8_t tag,
                            std::uint32_t requested, std::size_t maxPacket, Response* out) {
  if (size < kHeaderSize) return ResponseFault::shortHeader;
  BulkHeader header;
  if (!getBulkHeader(transfer, size, &header) || header.msgId != kDevDepMsgIn || transfer[3] != 0)
    return ResponseFault::badHeader;
  if (header.tag != tag) return ResponseFault::wrongTag;
  if (header.transferSize > requested) return ResponseFault::tooLong;
  // The data, then at most the alignment bytes: a transfer that ends early,
  // or runs on past them, is not the response its header announces.
  const std::size_t data = size - kHeaderSize;
  // The first test short-circuits, so the subtraction cannot wrap. Example: maxPacket 64,
  // TransferSize 10, a 24-byte transfer gives 12 data bytes, 2 of them alignment, within 63, so it
  // passes; with maxPacket 4 the limit is 3.
  if (data < header.transferSize || data - header.transferSize > mostAlignmentIn(maxPacket))
    return ResponseFault::sizeMismatch;
  out->size = header.transferSize;
  out->eom = (header.attributes & kEom) != 0;
  out->endedOnTermChar = (header.attributes & kEndedOnTermChar) != 0;
  return ResponseFault::none;
}

bool getCapabilities(const std::uint8_t* reply, std::size_t size, Capabilities* out) {
  // The length check guarantees bytes 4 to 15 exist before any of them is read.
  if (size < kCapabilitiesSize || reply[0] != kSuccess) return false;
  *out = Capabilities{};
  out->indicatorPulse = (reply[4] & 0x04) != 0;
  out->termChar = (reply[5] & 0x01) != 0;
  // bcdUSB488 is nonzero only when the device implements USB488; bytes 14 and 15 are read only
  // then.
  out->usb488 = reply[12] != 0 || reply[13] != 0;  // bcdUSB488
  if (out->usb488) {
    out->usb4882 = (reply[14] & 0x04) != 0;
    out->remoteLocal = (reply[14] & 0x02) != 0;
    out->trigger = (reply[14] & 0x01) != 0;
    out->usb488Device = reply[15];
  }
  return true;
}

void putCapabilities(std::uint8_t out[kCapabilitiesSize], const Capabilities& caps) {
  std::memset(out, 0, kCapabilitiesSize);
  out[0] = kSuccess;
  // BCD versions are little-endian: byte 2 holds the minor part and byte 3 the major, so 0x00,
  // 0x01 reads as 1.00.
  out[2] = 0x00;  // bcdUSBTMC 1.00
  out[3] = 0x01;
  out[4] = caps.indicatorPulse ? 0x04 : 0;
  out[5] = caps.termChar ? 0x01 : 0;
  if (caps.usb488) {
    out[12] = 0x00;  // bcdUSB488 1.00
    out[13] = 0x01;
    out[14] = static_cast<std::uint8_t>((caps.usb4882 ? 0x04 : 0) | (caps.remoteLocal ? 0x02 : 0) |
                                        (caps.trigger ? 0x01 : 0));
    out[15] = caps.usb488Device;
  }
}

}  // namespace benchfw::wire::usbtmc
