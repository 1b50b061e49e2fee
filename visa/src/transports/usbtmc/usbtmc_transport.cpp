// USB INSTR over USBTMC with the USB488 subclass, on the USB seam
// (wire/usb_device.h).
//
// Open: every device with the name's vendor and product id is opened; the
// one whose serial number matches is kept, its USBTMC interface (the one
// named, or the first) claimed, and GET_CAPABILITIES read. A USB488 device
// that takes the remote/local requests gets REN_CONTROL (REN asserted), so
// that it goes remote with the first message and its front panel keeps
// its hands off an update; viClose releases REN again, which puts the
// device back in local.
//
// Writes: a message goes as DEV_DEP_MSG_OUT transfers of at most
// maxOutTransfer data bytes, EOM on the last one of a write that ends the
// message. The data is not copied into a transfer buffer: the header and
// the first data bytes go as one packet-sized piece, then each run of whole
// packets goes out from where it lies (a firmware image from the caller's
// memory), and only a packet that straddles two of the caller's buffers and
// the last, short one with its alignment bytes are copied. A bulk-out piece
// that is a whole number of packets does not end the device's transfer, so
// the device sees one transfer.
//
// Reads: REQUEST_DEV_DEP_MSG_IN for what the caller has room for, then the
// response on Bulk-IN, checked (MsgID, bTag and its inverse, sizes) before
// a byte of it is used; again until EOM. With the termination character
// enabled the device is asked to stop after it when it can, and the read
// stops there in any case. What is left of a response when the caller
// sends a new message is dropped: the caller has moved on, and an
// IEEE 488.2 device drops its own unread output then too. A read whose
// time runs out hands over the bytes it has (the session then reports the
// time-out with them), never drops them.
//
// After a time-out, a stalled endpoint or a malformed response the two
// sides disagree about the transfer in flight: the abort sequence for it
// (INITIATE_ABORT_BULK_IN/_OUT with its bTag, Bulk-IN read to a short
// packet, CHECK_ABORT_..._STATUS until not pending, the halt cleared) puts
// them back in step, so that the next read never gets an old reply. A
// write cut off that way may have left the device holding the start of a
// message (NBYTES_RXD says how much): the device is cleared then, so that
// the next message is not parsed as the rest of the broken one.
//
// Time-outs: a write gives each bulk-out piece the whole time-out; a read,
// viReadSTB and viClear get it once for the whole call. The clean-up after
// a failure has its own short bound (kCleanUpMs).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/testing.h"
#include "io/deadline.h"
#include "transports/transport.h"
#include "transports/usbtmc/usb_bus.h"
#include "transports/usbtmc/usbtmc_transport.h"
#include "wire/usbtmc.h"

namespace benchfw::visa {
namespace {

using wire::PartCursor;
using wire::usb::Result;
namespace tmc = wire::usbtmc;

// The shortest wait any transfer gets. VI_TMO_IMMEDIATE waits for nothing,
// but a transfer of what is ready still takes a bus round trip.
constexpr ViUInt32 kShortestTransferMs = 20;
// How long the clean-up after a failure (an abort sequence) may take in all.
constexpr ViUInt32 kCleanUpMs = 2000;
// Each step of an open: GET_CAPABILITIES.
constexpr ViUInt32 kOpenStepMs = 1000;
// Between two CHECK_..._STATUS requests that answered PENDING.
constexpr std::chrono::milliseconds kPendingPause{5};
// Bulk-IN bytes read at a time while draining.
constexpr std::size_t kDrainChunk = 16384;
// How often READ_STATUS_BYTE is asked again after "Interrupt-IN busy", each
// time after one queued notification has been read off.
constexpr int kMostBusyAnswers = 8;

std::uint32_t littleEndian32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

std::uint32_t transferTimeout(const Deadline& deadline) {
  if (deadline.infinite()) return wire::usb::kWaitForever;
  return std::max(deadline.remainingMs(), kShortestTransferMs);
}

std::uint32_t transferTimeout(ViUInt32 timeoutMs) {
  if (timeoutMs == VI_TMO_INFINITE) return wire::usb::kWaitForever;
  return std::max(timeoutMs, kShortestTransferMs);
}

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// What a failed transfer means to a caller, apart from the stalls, whose
// meaning depends on the endpoint.
ViStatus statusOf(Result r) {
  switch (r) {
    case Result::ok: return VI_SUCCESS;
    case Result::timeout: return VI_ERROR_TMO;
    case Result::cancelled: return VI_ERROR_ABORT;
    case Result::noDevice: return VI_ERROR_CONN_LOST;
    default: return VI_ERROR_IO;
  }
}

// Puts one transfer's bytes on Bulk-OUT: every piece but the last a whole
// number of packets, runs of whole packets straight from the caller's
// memory, the rest through a one-packet stage.
class PacketWriter {
 public:
  PacketWriter(wire::usb::Device& device, const wire::usb::Endpoint& endpoint,
               std::uint32_t timeoutMs, std::vector<std::uint8_t>& stage)
      : device_(device), endpoint_(endpoint), timeoutMs_(timeoutMs), stage_(stage) {
    stage_.clear();
  }

  void put(const std::uint8_t* data, std::size_t size) {
    const std::size_t packet = endpoint_.maxPacket;
    while (size > 0 && result_ == Result::ok) {
      if (stage_.empty() && size >= packet) {
        const std::size_t whole = size - size % packet;
        send(data, whole);
        data += whole;
        size -= whole;
        continue;
      }
      const std::size_t n = std::min(size, packet - stage_.size());
      stage_.insert(stage_.end(), data, data + n);
      data += n;
      size -= n;
      if (stage_.size() == packet) flushStage();
    }
  }

  Result finish() {
    if (!stage_.empty() && result_ == Result::ok) flushStage();
    return result_;
  }
  // Bytes the bus carried, including those of a piece cut off part-way.
  std::size_t moved() const { return moved_; }

 private:
  void flushStage() {
    send(stage_.data(), stage_.size());
    stage_.clear();
  }
  void send(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    result_ = device_.bulkOut(endpoint_.address, data, size, timeoutMs_, &done);
    moved_ += std::min(done, size);
    if (result_ == Result::ok && done != size) result_ = Result::io;
  }

  wire::usb::Device& device_;
  const wire::usb::Endpoint& endpoint_;
  const std::uint32_t timeoutMs_;
  std::vector<std::uint8_t>& stage_;
  Result result_ = Result::ok;
  std::size_t moved_ = 0;
};

class UsbtmcTransport final : public Transport {
 public:
  UsbtmcTransport(std::unique_ptr<wire::usb::Device> device,
                  const wire::usb::InterfaceDescriptor& intf, const UsbtmcSettings& settings)
      : device_(std::move(device)), intf_(intf), settings_(settings) {}

  void readCapabilities();
  void enableRemote();

  ViStatus write(const ConstBuffer* parts, std::size_t count, bool end, ViUInt32 timeoutMs,
                 std::size_t* sent) override;
  ViStatus read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                ViUInt32 timeoutMs) override;
  ViStatus readStb(ViUInt16* stb, ViUInt32 timeoutMs) override;
  ViStatus clear(ViUInt32 timeoutMs) override;
  ViStatus setAttribute(ViAttr attr, ViAttrState value) override;
  ViStatus getAttribute(ViAttr attr, void* value) override;
  void cancel() override {
    cancelled_.store(true, std::memory_order_release);
    device_->cancel();
  }
  ViStatus close() override;

 private:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  std::uint8_t nextTag() { return tag_ = tmc::nextBulkTag(tag_); }

  ViStatus sendTransfer(const std::vector<ConstBuffer>& chunk, std::size_t size, bool eom,
                        ViUInt32 timeoutMs, std::size_t* taken);
  void dropBrokenMessage();
  ViStatus requestResponse(std::size_t maxSize, const Deadline& deadline);
  bool takeFromInbox(unsigned char* data, std::size_t capacity, std::size_t* got);
  void emptyInbox();
  Result takeNotification(const Deadline& deadline, std::size_t* done);
  ViStatus awaitClear(const Deadline& deadline);

  Result control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                 std::uint16_t index, std::uint16_t length, const Deadline& deadline,
                 std::size_t* done);
  std::optional<std::uint32_t> abortBulkOut(std::uint8_t tag, bool halted);
  void abortBulkIn(std::uint8_t tag, bool halted);
  bool drainBulkIn(const Deadline& deadline);
  bool pauseWhilePending(const Deadline& deadline);

  std::unique_ptr<wire::usb::Device> device_;
  const wire::usb::InterfaceDescriptor intf_;
  const UsbtmcSettings settings_;
  tmc::Capabilities caps_;
  bool usb488_ = false;
  bool remoteEnabled_ = false;  // REN_CONTROL with REN asserted was taken
  std::atomic<bool> cancelled_{false};
  std::uint8_t tag_ = 0;        // the latest bulk bTag
  std::uint8_t statusTag_ = 0;  // the latest READ_STATUS_BYTE bTag
  // The device holds the start of a message that no EOM has ended yet.
  bool messageOpen_ = false;

  bool termCharEnabled_ = false;
  std::uint8_t termChar_ = '\n';

  std::vector<std::uint8_t> stage_;  // one packet of a transfer out
  // The latest Bulk-IN transfer; its data bytes [inboxPos_, inboxEnd_) are
  // not handed over yet, and inboxEom_ says whether they end the message.
  std::vector<std::uint8_t> rx_;
  std::size_t inboxPos_ = 0;
  std::size_t inboxEnd_ = 0;
  bool inboxEom_ = false;
  std::array<std::uint8_t, tmc::kCapabilitiesSize> reply_{};  // control replies
  std::array<std::uint8_t, 64> notification_{};               // Interrupt-IN
};

void UsbtmcTransport::readCapabilities() {
  std::size_t done = 0;
  const Deadline deadline = Deadline::after(kOpenStepMs);
  // A device that will not say keeps the plain defaults: no TermChar, and
  // USB488 only if its interface protocol says so.
  if (control(tmc::kToInterface, tmc::kGetCapabilities, 0, intf_.number, tmc::kCapabilitiesSize,
              deadline, &done) == Result::ok)
    tmc::getCapabilities(reply_.data(), done, &caps_);
  usb488_ = intf_.protocol == tmc::kProtocolUsb488 || caps_.usb488;
}

// A device that refuses stays local; the session works the same either way.
void UsbtmcTransport::enableRemote() {
  if (!usb488_ || !caps_.remoteLocal) return;
  std::size_t done = 0;
  remoteEnabled_ = control(tmc::kToInterface, tmc::kRenControl, tmc::kRenAssert, intf_.number, 1,
                           Deadline::after(kOpenStepMs), &done) == Result::ok &&
                   done >= 1 && reply_[0] == tmc::kSuccess;
}

// The front panel back to the user: REN released, so the device goes local.
ViStatus UsbtmcTransport::close() {
  if (!remoteEnabled_ || cancelled()) return VI_SUCCESS;
  remoteEnabled_ = false;
  std::size_t done = 0;
  control(tmc::kToInterface, tmc::kRenControl, 0, intf_.number, 1, Deadline::after(kOpenStepMs),
          &done);
  return VI_SUCCESS;
}

Result UsbtmcTransport::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::uint16_t length, const Deadline& deadline,
                                std::size_t* done) {
  *done = 0;
  reply_.fill(0);
  wire::usb::ControlSetup setup{requestType, request, value, index, length};
  return device_->controlIn(setup, reply_.data(), transferTimeout(deadline), done);
}

// ---- attributes ---------------------------------------------------------------

ViStatus UsbtmcTransport::setAttribute(ViAttr attr, ViAttrState value) {
  switch (attr) {
    case VI_ATTR_TERMCHAR_EN: termCharEnabled_ = value == VI_TRUE; return VI_SUCCESS;
    case VI_ATTR_TERMCHAR: termChar_ = static_cast<std::uint8_t>(value); return VI_SUCCESS;
    case VI_ATTR_MANF_ID:
    case VI_ATTR_MODEL_CODE:
    case VI_ATTR_USB_SERIAL_NUM:
    case VI_ATTR_USB_INTFC_NUM:
    case VI_ATTR_USB_PROTOCOL: return VI_ERROR_ATTR_READONLY;
    default: return VI_ERROR_NSUP_ATTR;
  }
}

ViStatus UsbtmcTransport::getAttribute(ViAttr attr, void* value) {
  auto put16 = [value](std::uint16_t v) { std::memcpy(value, &v, sizeof v); };
  switch (attr) {
    case VI_ATTR_MANF_ID: put16(device_->vendorId()); return VI_SUCCESS;
    case VI_ATTR_MODEL_CODE: put16(device_->productId()); return VI_SUCCESS;
    case VI_ATTR_USB_INTFC_NUM: put16(intf_.number); return VI_SUCCESS;
    case VI_ATTR_USB_PROTOCOL: put16(intf_.protocol); return VI_SUCCESS;
    case VI_ATTR_USB_SERIAL_NUM: {
      // Into the caller's ViChar[256].
      std::string serial;
      if (device_->serialNumber(&serial) != Result::ok) serial.clear();
      const std::size_t n = std::min<std::size_t>(serial.size(), 255);
      std::memcpy(value, serial.data(), n);
      static_cast<char*>(value)[n] = '\0';
      return VI_SUCCESS;
    }
    default: return VI_ERROR_NSUP_ATTR;
  }
}

// ---- writes --------------------------------------------------------------------

// Sets *taken to the data bytes of the transfer the device has: all of
// them, or after a failure what it says it kept (NBYTES_RXD) or else what
// the bus carried.
ViStatus UsbtmcTransport::sendTransfer(const std::vector<ConstBuffer>& chunk, std::size_t size,
                                       bool eom, ViUInt32 timeoutMs, std::size_t* taken) {
  *taken = 0;
  const std::uint8_t tag = nextTag();
  std::uint8_t header[tmc::kHeaderSize];
  tmc::putDevDepMsgOut(header, tag, static_cast<std::uint32_t>(size), eom);
  static constexpr std::uint8_t kZeros[3] = {};
  PacketWriter out(*device_, intf_.bulkOut, transferTimeout(timeoutMs), stage_);
  out.put(header, sizeof header);
  for (const ConstBuffer& piece : chunk) out.put(piece.data, piece.size);
  out.put(kZeros, tmc::alignmentBytes(size));
  const Result r = out.finish();
  if (r == Result::ok) {
    *taken = size;
    messageOpen_ = !eom;
    return VI_SUCCESS;
  }
  const std::size_t carried =
      out.moved() > tmc::kHeaderSize ? std::min(out.moved() - tmc::kHeaderSize, size) : 0;
  *taken = carried;
  if (r == Result::timeout || r == Result::stall) {
    const std::optional<std::uint32_t> received = abortBulkOut(tag, r == Result::stall);
    if (received) *taken = std::min<std::size_t>(*received, size);
    // Unless the device says it kept nothing of a message it had nothing
    // of before, it may now hold an unterminated fragment.
    if (messageOpen_ || !received || *received > 0) dropBrokenMessage();
  }
  // A halted Bulk-OUT is the device refusing the message.
  return r == Result::stall ? VI_ERROR_INP_PROT_VIOL : statusOf(r);
}

// The device clear drops the fragment from the device's input and parser
// (IEEE 488.2's device clear), within the clean-up's own bound.
void UsbtmcTransport::dropBrokenMessage() {
  if (cancelled()) return;
  clear(kCleanUpMs);
}

ViStatus UsbtmcTransport::write(const ConstBuffer* parts, std::size_t count, bool end,
                                ViUInt32 timeoutMs, std::size_t* sent) {
  *sent = 0;
  if (cancelled()) return VI_ERROR_ABORT;
  PartCursor cursor(parts, count);
  // END travels with a data byte (a transfer carries at least one): with
  // no byte to send there is nothing to carry it, as on a raw socket.
  if (cursor.atEnd()) return VI_SUCCESS;
  emptyInbox();  // the caller has moved on from any reply not read to its end
  std::vector<ConstBuffer> chunk;
  do {
    const std::size_t size = cursor.take(settings_.maxOutTransfer, &chunk);
    PartCursor rest = cursor;
    rest.advance(size);
    std::size_t taken = 0;
    const ViStatus status = sendTransfer(chunk, size, end && rest.atEnd(), timeoutMs, &taken);
    *sent += taken;
    if (status != VI_SUCCESS) return status;
    cursor = rest;
  } while (!cursor.atEnd());
  return VI_SUCCESS;
}

// ---- reads ---------------------------------------------------------------------

// Hands over inbox bytes; true when the read has ended (at the termination
// character, or at the end of a message).
bool UsbtmcTransport::takeFromInbox(unsigned char* data, std::size_t capacity, std::size_t* got) {
  const std::uint8_t* from = rx_.data() + inboxPos_;
  std::size_t n = std::min(capacity - *got, inboxEnd_ - inboxPos_);
  bool atTermChar = false;
  if (termCharEnabled_) {
    if (const void* at = std::memchr(from, termChar_, n)) {
      n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - from) + 1;
      atTermChar = true;
    }
  }
  if (n > 0) std::memcpy(data + *got, from, n);
  *got += n;
  inboxPos_ += n;
  return atTermChar || (inboxPos_ == inboxEnd_ && inboxEom_);
}

void UsbtmcTransport::emptyInbox() {
  inboxPos_ = inboxEnd_ = 0;
  inboxEom_ = false;
}

ViStatus UsbtmcTransport::requestResponse(std::size_t maxSize, const Deadline& deadline) {
  const std::uint8_t tag = nextTag();
  const bool deviceStops = termCharEnabled_ && caps_.termChar;
  std::uint8_t header[tmc::kHeaderSize];
  tmc::putRequestDevDepMsgIn(header, tag, static_cast<std::uint32_t>(maxSize), deviceStops,
                             termChar_);
  std::size_t done = 0;
  Result r = device_->bulkOut(intf_.bulkOut.address, header, sizeof header,
                              transferTimeout(deadline), &done);
  if (r != Result::ok) {
    if (r == Result::timeout || r == Result::stall) abortBulkOut(tag, r == Result::stall);
    return r == Result::stall ? VI_ERROR_INP_PROT_VIOL : statusOf(r);
  }
  // Room for the longest answer and one packet more, so that a response
  // that fills whole packets ends with its zero-length packet here rather
  // than leaving it for the next read (and for a device's alignment bytes,
  // which may run to one short of a packet).
  const std::size_t packet = intf_.bulkIn.maxPacket;
  rx_.resize(roundUp(tmc::kHeaderSize + maxSize + 3, packet) + packet);
  r = device_->bulkIn(intf_.bulkIn.address, rx_.data(), rx_.size(), transferTimeout(deadline),
                      &done);
  if (r != Result::ok) {
    if (r == Result::timeout || r == Result::stall || r == Result::overflow)
      abortBulkIn(tag, r == Result::stall);
    if (r == Result::stall) return VI_ERROR_OUTP_PROT_VIOL;
    return r == Result::overflow ? VI_ERROR_RAW_RD_PROT_VIOL : statusOf(r);
  }
  tmc::Response response;
  if (tmc::checkResponse(rx_.data(), done, tag, static_cast<std::uint32_t>(maxSize), packet,
                         &response) != tmc::ResponseFault::none) {
    abortBulkIn(tag, false);
    return VI_ERROR_RAW_RD_PROT_VIOL;
  }
  inboxPos_ = tmc::kHeaderSize;
  inboxEnd_ = tmc::kHeaderSize + response.size;
  inboxEom_ = response.eom;
  return VI_SUCCESS;
}

ViStatus UsbtmcTransport::read(unsigned char* data, std::size_t capacity, std::size_t* got,
                               bool* end, ViUInt32 timeoutMs) {
  *got = 0;
  *end = false;
  if (cancelled()) return VI_ERROR_ABORT;
  const Deadline deadline = Deadline::after(timeoutMs);
  for (;;) {
    if (inboxPos_ < inboxEnd_ || inboxEom_) {
      const bool ended = takeFromInbox(data, capacity, got);
      if (inboxPos_ == inboxEnd_) inboxEom_ = false;  // the message's end is handed over
      if (ended) {
        *end = true;
        return VI_SUCCESS;
      }
    }
    if (*got == capacity) return VI_SUCCESS;
    // A reply still coming when the time is up ends there (a device that
    // keeps sending partial responses cannot hold the read). Bytes already
    // taken go to the caller, whose own deadline has run out too and makes
    // the time-out of it; a status here would lose them.
    if (*got > 0 && deadline.expired()) return VI_SUCCESS;
    const std::size_t ask = std::min(capacity - *got, settings_.maxInTransfer);
    if (const ViStatus status = requestResponse(ask, deadline); status != VI_SUCCESS)
      return status == VI_ERROR_TMO && *got > 0 ? VI_SUCCESS : status;
    if (inboxPos_ == inboxEnd_ && !inboxEom_ && deadline.expired())
      return *got > 0 ? VI_SUCCESS : VI_ERROR_TMO;
  }
}

// ---- the abort sequences --------------------------------------------------------

bool UsbtmcTransport::pauseWhilePending(const Deadline& deadline) {
  if (cancelled() || deadline.passed()) return false;
  std::this_thread::sleep_for(kPendingPause);
  return true;
}

// Reads Bulk-IN up to the short packet that ends the transfer in flight,
// and drops what came. False when that did not happen.
bool UsbtmcTransport::drainBulkIn(const Deadline& deadline) {
  emptyInbox();
  const std::size_t packet = std::max<std::size_t>(intf_.bulkIn.maxPacket, 1);
  rx_.resize(std::max(rx_.size(), roundUp(kDrainChunk, packet)));
  for (;;) {
    std::size_t done = 0;
    const Result r = device_->bulkIn(intf_.bulkIn.address, rx_.data(), rx_.size(),
                                     transferTimeout(deadline), &done);
    if (r != Result::ok) return false;
    if (done < rx_.size()) return true;  // a short packet
    if (cancelled() || deadline.expired()) return false;
  }
}

void UsbtmcTransport::abortBulkIn(std::uint8_t tag, bool halted) {
  if (cancelled()) return;
  const Deadline deadline = Deadline::after(kCleanUpMs);
  if (halted) device_->clearHalt(intf_.bulkIn.address);
  std::size_t done = 0;
  // FAILED or TRANSFER_NOT_IN_PROGRESS: the device has nothing in flight
  // for that request, so there is nothing to put back in step.
  if (control(tmc::kToEndpoint, tmc::kInitiateAbortBulkIn, tag, intf_.bulkIn.address,
              tmc::kAbortReplySize, deadline, &done) != Result::ok ||
      done < 1 || reply_[0] != tmc::kSuccess)
    return;
  if (!drainBulkIn(deadline)) return;
  // A device that keeps answering PENDING, with or without data, is given
  // up on at the clean-up's bound.
  while (!cancelled() && !deadline.expired()) {
    if (control(tmc::kToEndpoint, tmc::kCheckAbortBulkInStatus, 0, intf_.bulkIn.address,
                tmc::kCheckAbortReplySize, deadline, &done) != Result::ok ||
        done < 2 || reply_[0] != tmc::kPending)
      return;
    // Pending: with data still queued (bmAbortBulkIn bit 0) it must be read.
    const bool queued = (reply_[1] & 0x01) != 0;
    if (queued ? !drainBulkIn(deadline) : !pauseWhilePending(deadline)) return;
  }
}

// Returns the data bytes of the transfer the device says it kept
// (NBYTES_RXD), or nothing when it did not get as far as saying.
std::optional<std::uint32_t> UsbtmcTransport::abortBulkOut(std::uint8_t tag, bool halted) {
  if (cancelled()) return std::nullopt;
  const Deadline deadline = Deadline::after(kCleanUpMs);
  std::size_t done = 0;
  // TRANSFER_NOT_IN_PROGRESS: the device has not yet got as far as the
  // transfer (its Bulk-OUT FIFO still holds packets): ask again. FAILED:
  // nothing in flight.
  bool aborted = false;
  for (;;) {
    if (control(tmc::kToEndpoint, tmc::kInitiateAbortBulkOut, tag, intf_.bulkOut.address,
                tmc::kAbortReplySize, deadline, &done) != Result::ok ||
        done < 1)
      break;
    aborted = reply_[0] == tmc::kSuccess;
    if (reply_[0] != tmc::kTransferNotInProgress || !pauseWhilePending(deadline)) break;
  }
  std::optional<std::uint32_t> received;
  while (aborted) {
    if (control(tmc::kToEndpoint, tmc::kCheckAbortBulkOutStatus, 0, intf_.bulkOut.address,
                tmc::kCheckAbortReplySize, deadline, &done) != Result::ok ||
        done < 1)
      break;
    if (reply_[0] == tmc::kSuccess && done >= tmc::kCheckAbortReplySize)
      received = littleEndian32(reply_.data() + 4);
    if (reply_[0] != tmc::kPending || !pauseWhilePending(deadline)) break;
  }
  // Also resets the data toggle, which the aborted transfer left unknown.
  if (aborted || halted) device_->clearHalt(intf_.bulkOut.address);
  return received;
}

// ---- status byte and device clear ------------------------------------------------

// One Interrupt-IN notification into notification_.
Result UsbtmcTransport::takeNotification(const Deadline& deadline, std::size_t* done) {
  const std::size_t room = std::clamp<std::size_t>(intf_.interruptIn.maxPacket,
                                                   tmc::kNotificationSize, notification_.size());
  return device_->interruptIn(intf_.interruptIn.address, notification_.data(), room,
                              transferTimeout(deadline), done);
}

ViStatus UsbtmcTransport::readStb(ViUInt16* stb, ViUInt32 timeoutMs) {
  if (cancelled()) return VI_ERROR_ABORT;
  if (!usb488_) return VI_ERROR_NSUP_OPER;  // READ_STATUS_BYTE is USB488's
  const Deadline deadline = Deadline::after(timeoutMs);
  const bool interrupt = intf_.interruptIn.address != 0;
  std::uint8_t tag = 0;
  std::size_t done = 0;
  for (int busy = 0;; ++busy) {
    tag = statusTag_ = tmc::nextStatusTag(statusTag_);
    Result r = control(tmc::kToInterface, tmc::kReadStatusByte, tag, intf_.number,
                       tmc::kStatusByteReplySize, deadline, &done);
    if (r != Result::ok) return statusOf(r);
    if (done < tmc::kStatusByteReplySize || reply_[1] != tag) return VI_ERROR_RAW_RD_PROT_VIOL;
    if (reply_[0] == tmc::kSuccess) break;
    // Interrupt-IN busy: a notification the device sent earlier (a service
    // request, the answer to a poll that timed out, perhaps in another
    // process) is unread. It is read off, and the question asked again.
    if (reply_[0] != tmc::kInterruptInBusy || !interrupt || busy == kMostBusyAnswers)
      return VI_ERROR_IO;
    r = takeNotification(deadline, &done);
    if (r != Result::ok) return statusOf(r);
    if (cancelled()) return VI_ERROR_ABORT;
    if (deadline.expired()) return VI_ERROR_TMO;
  }
  if (!interrupt) {
    *stb = reply_[2];
    return VI_SUCCESS;
  }
  // With an Interrupt-IN endpoint the byte comes there, tagged. Other
  // notifications (a service request, the answer to an earlier poll that
  // timed out) are passed over.
  for (;;) {
    const Result r = takeNotification(deadline, &done);
    if (r != Result::ok) return statusOf(r);
    if (done >= tmc::kNotificationSize && notification_[0] == (tmc::kNotifyStatusByte | tag)) {
      *stb = notification_[1];
      return VI_SUCCESS;
    }
    if (deadline.expired()) return VI_ERROR_TMO;
  }
}

// CHECK_CLEAR_STATUS until the device says the clear is done.
ViStatus UsbtmcTransport::awaitClear(const Deadline& deadline) {
  std::size_t done = 0;
  for (;;) {
    const Result r = control(tmc::kToInterface, tmc::kCheckClearStatus, 0, intf_.number,
                             tmc::kCheckClearReplySize, deadline, &done);
    if (r != Result::ok) return statusOf(r);
    if (done < 1) return VI_ERROR_IO;
    if (reply_[0] == tmc::kSuccess) return VI_SUCCESS;
    if (reply_[0] != tmc::kPending) return VI_ERROR_IO;
    if (cancelled()) return VI_ERROR_ABORT;
    if (deadline.expired()) return VI_ERROR_TMO;
    // bmClear bit 0: Bulk-IN still holds data, which must be read out.
    if ((done >= 2 && (reply_[1] & 0x01)) ? !drainBulkIn(deadline) : !pauseWhilePending(deadline)) {
      if (cancelled()) return VI_ERROR_ABORT;
      if (deadline.expired()) return VI_ERROR_TMO;
    }
  }
}

ViStatus UsbtmcTransport::clear(ViUInt32 timeoutMs) {
  emptyInbox();
  messageOpen_ = false;
  if (cancelled()) return VI_ERROR_ABORT;
  const Deadline deadline = Deadline::after(timeoutMs);
  std::size_t done = 0;
  const Result r = control(tmc::kToInterface, tmc::kInitiateClear, 0, intf_.number,
                           tmc::kClearReplySize, deadline, &done);
  if (r != Result::ok) return statusOf(r);
  if (done < 1 || reply_[0] != tmc::kSuccess) return VI_ERROR_IO;
  const ViStatus checked = awaitClear(deadline);
  if (checked == VI_ERROR_ABORT || checked == VI_ERROR_CONN_LOST) return checked;
  // The device has begun its clear, which halts Bulk-OUT (and leaves its
  // data toggle unknown), whether or not the check says it has finished:
  // without this the next message would be refused once.
  const Result halt = device_->clearHalt(intf_.bulkOut.address);
  if (checked != VI_SUCCESS) return checked;
  return halt == Result::ok ? VI_SUCCESS : statusOf(halt);
}

// ---- opening -------------------------------------------------------------------

// The interface `wanted` (-1: the first USBTMC one), if it is USBTMC with
// both bulk endpoints.
bool pickInterface(const std::vector<wire::usb::InterfaceDescriptor>& all, int wanted,
                   wire::usb::InterfaceDescriptor* out) {
  const wire::usb::InterfaceDescriptor* best = nullptr;
  for (const wire::usb::InterfaceDescriptor& intf : all) {
    const bool usbtmc = intf.interfaceClass == tmc::kInterfaceClass &&
                        intf.subclass == tmc::kInterfaceSubclass && intf.bulkOut.address != 0 &&
                        intf.bulkIn.address != 0 && intf.bulkOut.maxPacket > 0 &&
                        intf.bulkIn.maxPacket > 0;
    if (!usbtmc || (wanted >= 0 && intf.number != wanted)) continue;
    if (!best || intf.number < best->number) best = &intf;
  }
  if (!best) return false;
  *out = *best;
  return true;
}

ViStatus claimStatus(Result r, bool exclusive) {
  switch (r) {
    case Result::ok: return VI_SUCCESS;
    // Another program has the interface: for an exclusive open, a lock
    // that cannot be had.
    case Result::busy: return exclusive ? VI_ERROR_RSRC_LOCKED : VI_ERROR_RSRC_BUSY;
    case Result::access: return VI_ERROR_RSRC_BUSY;
    case Result::noDevice: return VI_ERROR_RSRC_NFOUND;
    default: return VI_ERROR_IO;
  }
}

}  // namespace

ViStatus adoptUsbtmcDevice(std::unique_ptr<wire::usb::Device> device,
                           const wire::usb::InterfaceDescriptor& intf, bool exclusive,
                           const UsbtmcSettings& settings, std::unique_ptr<Transport>* out) {
  if (const ViStatus st = claimStatus(device->claim(intf.number), exclusive); st != VI_SUCCESS)
    return st;
  auto transport = std::make_unique<UsbtmcTransport>(std::move(device), intf, settings);
  transport->readCapabilities();
  transport->enableRemote();
  *out = std::move(transport);
  return VI_SUCCESS;
}

ViStatus openUsbtmcTransportOn(wire::usb::Bus& bus, const ResourceName& name, bool exclusive,
                               const UsbtmcSettings& settings, std::unique_ptr<Transport>* out) {
  std::vector<std::unique_ptr<wire::usb::Device>> devices;
  const Result listed = bus.openAll(name.usbVendor, name.usbProduct, &devices);
  for (std::unique_ptr<wire::usb::Device>& device : devices) {
    std::string serial;
    if (device->serialNumber(&serial) != Result::ok || serial != name.usbSerial) continue;
    wire::usb::InterfaceDescriptor intf;
    if (!pickInterface(device->interfaces(), name.usbInterface, &intf)) return VI_ERROR_RSRC_NFOUND;
    return adoptUsbtmcDevice(std::move(device), intf, exclusive, settings, out);
  }
  // A device this user may not open could be the one: say so rather than
  // "not found" (see the README on udev rules).
  return listed == Result::access ? VI_ERROR_RSRC_BUSY : VI_ERROR_RSRC_NFOUND;
}

namespace {

ViStatus openUsbtmc(const ResourceName& name, const OpenRequest& request,
                    std::unique_ptr<Transport>* out) {
  return openUsbtmcTransportOn(usbBus(), name, request.exclusive, usbtmcSettings(), out);
}

// Ids as numbers (0x0957 and 2391 are one vendor); the serial as the
// device reports it.
std::string usbtmcLockKey(const ResourceName& name) {
  return "usb|" + std::to_string(name.usbVendor) + "|" + std::to_string(name.usbProduct) + "|" +
         name.usbSerial + "|" + std::to_string(name.usbInterface);
}

std::string hex4(unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text.push_back(kDigits[(value >> shift) & 0xF]);
  return text;
}

// The USBTMC devices of the bus viOpen uses, by vendor id, product id and
// serial number; with the interface number when a device has several
// USBTMC interfaces. A device whose serial number cannot be read or
// written in a resource name is left out: it could not be opened by name.
void usbtmcDevices(const FindRequest&, std::vector<std::string>* out) {
  std::vector<std::unique_ptr<wire::usb::Device>> devices;
  usbBus().openUsbtmc(&devices);
  for (auto& device : devices) {
    std::string serial;
    if (device->serialNumber(&serial) != wire::usb::Result::ok) continue;
    std::vector<unsigned> numbers;
    for (const wire::usb::InterfaceDescriptor& intf : device->interfaces()) {
      if (intf.interfaceClass == 0xFE && intf.subclass == 3) numbers.push_back(intf.number);
    }
    const std::string base =
        "USB0::" + hex4(device->vendorId()) + "::" + hex4(device->productId()) + "::" + serial;
    for (unsigned number : numbers) {
      std::string name =
          base + (numbers.size() > 1 ? "::" + std::to_string(number) : "") + "::INSTR";
      ResourceName parsed;
      if (parseResourceName(name.c_str(), &parsed) == VI_SUCCESS) out->push_back(std::move(name));
    }
  }
}

}  // namespace

const TransportRow kUsbtmcTransport = {
    .title = "USBTMC",
    .kind = ResourceName::Kind::usbtmc,
    .open = openUsbtmc,
    .lockKey = usbtmcLockKey,
    .enumerate = usbtmcDevices,
    .unavailable = nullptr,
    .nameAttribute = nullptr,
};

}  // namespace benchfw::visa
