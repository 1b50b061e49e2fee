/*
 * Plays a USB488 device to a simulated bus. bulkOut parses Bulk-OUT headers and hands message
 * bytes to a Session, bulkIn builds DEV_DEP_MSG_IN transfers from the session's ready response,
 * interruptIn hands out queued notifications, and controlIn answers class requests. All device
 * state sits under mutex_; a transfer that must wait sleeps on changed_ in short slices, woken by
 * detach, wake and the handlers that queue work. Calls into the session drop the lock first, since
 * a command may restart the instrument and detach the device. Faults from the instrument's
 * injector halt endpoints, hold back replies or unplug the device.
 */
#include "sim/fronts/usb/usb488_device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace benchfw::sim {
namespace {

using wire::usb::Result;
namespace tmc = wire::usbtmc;

// How often a waiting transfer looks again at the session (a response that
// becomes ready, a late one that is due).
constexpr std::chrono::milliseconds kWaitSlice{5};
// The packet size advertised for the Interrupt-IN endpoint in interfaces().
constexpr std::uint16_t kInterruptPacket = 8;

std::string tagText(std::uint8_t tag) { return "tag=" + std::to_string(tag); }

// kWaitForever becomes time_point::max, so the wait loops never time out; any other value counts
// from now, so 0 gives a deadline already reached and a transfer that cannot finish at once
// returns timeout after one check.
std::chrono::steady_clock::time_point deadlineAfter(std::uint32_t timeoutMs) {
  if (timeoutMs == wire::usb::kWaitForever) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Little-endian: 0x01020304 is written as 04 03 02 01.
void putU32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// With the fault config's queuedNotification set and an interrupt endpoint present, one
// notification is queued ready at once, so the host's first Interrupt-IN read returns it.
Usb488Device::Usb488Device(Instrument& instrument, const UsbDeviceConfig& config,
                           std::string client)
    : instrument_(instrument),
      config_(config),
      client_(std::move(client)),
      session_(std::make_unique<Session>(instrument, client_, ResponseMode::polled)) {
  const auto& queued = instrument_.faults().config().usb.queuedNotification;
  if (queued && config_.interruptEndpoint) notifications_.push_back({*queued, Clock::now()});
}

// Logs only on the first call; waiting transfers wake, find gone_ set and return noDevice. Unlike
// vanishLocked it leaves vanishedAt_ as it was.
void Usb488Device::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!gone_) instrument_.log().line(client_, "off the bus");
  gone_ = true;
  changed_.notify_all();
}

bool Usb488Device::gone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

std::chrono::steady_clock::time_point Usb488Device::vanishedAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vanishedAt_;
}

// Notifying under the lock means a waiter between its check and its wait cannot miss the wake-up.
void Usb488Device::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

// When the TMC interface is not number 0, a vendor-class interface with its own bulk pair is
// listed first as number 0, so the host has to find the USBTMC interface by its class, not by
// taking the first.
std::vector<wire::usb::InterfaceDescriptor> Usb488Device::interfaces() const {
  std::vector<wire::usb::InterfaceDescriptor> all;
  if (config_.interfaceNumber > 0) {
    wire::usb::InterfaceDescriptor vendor;  // something else the instrument offers
    vendor.number = 0;
    vendor.interfaceClass = 0xFF;
    vendor.bulkOut = {0x04, config_.maxPacket};
    vendor.bulkIn = {0x85, config_.maxPacket};
    all.push_back(vendor);
  }
  wire::usb::InterfaceDescriptor tmcInterface;
  tmcInterface.number = config_.interfaceNumber;
  tmcInterface.interfaceClass = tmc::kInterfaceClass;
  tmcInterface.subclass = tmc::kInterfaceSubclass;
  tmcInterface.protocol = tmc::kProtocolUsb488;
  tmcInterface.bulkOut = {kBulkOut, config_.maxPacket};
  tmcInterface.bulkIn = {kBulkIn, config_.maxPacket};
  if (config_.interruptEndpoint) tmcInterface.interruptIn = {kInterruptIn, kInterruptPacket};
  all.push_back(tmcInterface);
  return all;
}

// The host that claims the interface is the device's one client: it takes
// one of the instrument's places for clients, as a connection does.
Result Usb488Device::claim(std::uint8_t interfaceNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return Result::noDevice;
  if (interfaceNumber != config_.interfaceNumber) return Result::io;
  // The short circuit means a second claim is refused without asking admitClient, so it takes no
  // place; release gives a place back only when claimed_ is set.
  if (claimed_ || !instrument_.admitClient()) return Result::busy;
  claimed_ = true;
  return Result::ok;
}

void Usb488Device::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (claimed_) instrument_.clientLeft();
  claimed_ = false;
}

// gone_ is checked before the cancel flag, so an unplugged device answers noDevice even to a
// cancelled transfer.
Result Usb488Device::usableLocked(const Cancel& cancelled) const {
  if (gone_) return Result::noDevice;
  if (cancelled.load(std::memory_order_acquire)) return Result::cancelled;
  return Result::ok;
}

// Unlike detach, records when the device left, which vanishedAt() reports.
void Usb488Device::vanishLocked(const std::string& why) {
  instrument_.log().line(client_, "leaving the bus " + why);
  gone_ = true;
  vanishedAt_ = Clock::now();
  changed_.notify_all();
}

// ---- Bulk-OUT ------------------------------------------------------------------

Result Usb488Device::haltOutLocked(const std::string& why) {
  instrument_.log().line(client_, "Bulk-OUT halted: " + why);
  outHalted_ = true;
  out_ = OutState{};
  return Result::stall;
}

// The fourth header byte must be 0, as USBTMC requires of that reserved byte; the message ID then
// decides whether data follows.
Result Usb488Device::headerArrivedLocked() {
  tmc::BulkHeader header;
  if (!tmc::getBulkHeader(out_.header, sizeof out_.header, &header) || out_.header[3] != 0)
    return haltOutLocked("malformed header");
  out_.tag = header.tag;
  out_.received = 0;
  switch (header.msgId) {
    case tmc::kDevDepMsgOut: {
      if (header.transferSize == 0) return haltOutLocked("DEV_DEP_MSG_OUT without data");
      const FaultInjector::UsbOutFault fault = instrument_.faults().usbOutTransfer();
      if (fault.stall) return haltOutLocked("fault");
      out_.part = OutState::Part::data;
      out_.dataLeft = header.transferSize;
      out_.alignmentLeft = tmc::alignmentBytes(header.transferSize);
      out_.eom = (header.attributes & tmc::kEom) != 0;
      instrument_.log().line(client_, "DEV_DEP_MSG_OUT " + tagText(header.tag) +
                                          " len=" + std::to_string(header.transferSize) +
                                          " eom=" + (out_.eom ? "1" : "0"));
      // The hold-off is kept with this transfer's tag; bulkOut makes later pieces of the same
      // transfer wait until it passes.
      if (fault.holdOff.count() > 0) {
        instrument_.log().line(client_, "Bulk-OUT held off for " +
                                            std::to_string(fault.holdOff.count()) + " ms (fault)");
        outHeldOff_ = {header.tag, Clock::now() + fault.holdOff};
      }
      return Result::ok;
    }
    case tmc::kRequestDevDepMsgIn: {
      if (header.transferSize == 0) return haltOutLocked("REQUEST_DEV_DEP_MSG_IN for nothing");
      const bool termChar = (header.attributes & tmc::kTermCharEnabled) != 0;
      if (termChar && !config_.termChar) return haltOutLocked("TermChar not supported");
      // Queued; prepareResponseLocked answers requests in order, the front one first.
      requests_.push_back({header.tag, header.transferSize, termChar, header.termChar});
      out_ = OutState{};
      // A read with nothing asked (no reply ready, none being worked on):
      // IEEE 488.2's Query UNTERMINATED.
      if (!session_->responsePending() && !(session_->statusByte() & kMavBit))
        instrument_.pushError({-420, "Query UNTERMINATED"});
      changed_.notify_all();
      return Result::ok;
    }
    case tmc::kTrigger:
      // Accepted and only logged; the header is the whole transfer, so the next bytes start a new
      // one.
      instrument_.log().line(client_, "TRIGGER (nothing to trigger)");
      out_ = OutState{};
      return Result::ok;
    default: return haltOutLocked("MsgID " + std::to_string(header.msgId));
  }
}

// Hands message bytes to the session, without the device's lock: running
// a command may restart the instrument, whose fronts then detach us.
Result Usb488Device::deliverLocked(Lock& lock, const std::uint8_t* data, std::size_t size,
                                   bool end) {
  std::size_t take = size;
  const auto vanishPoint = instrument_.faults().usbVanishPoint();
  const bool vanishing =
      vanishPoint && *vanishPoint >= messageBytes_ && *vanishPoint - messageBytes_ <= size;
  if (vanishing) {
    take = static_cast<std::size_t>(*vanishPoint - messageBytes_);
    end = false;
  }
  messageBytes_ += take;
  // While unlocked, another thread may detach or abort; callers look at gone_ again after this
  // returns.
  lock.unlock();
  const bool alive = session_->deliver(data, take, end);
  lock.lock();
  if (vanishing) {
    instrument_.faults().usbVanished();
    vanishLocked("after " + std::to_string(messageBytes_) + " message bytes (fault)");
    return Result::noDevice;
  }
  // A restart has detached us through the front by the time the session
  // says it is dead; a fault that drops the client (a reset, a dropped
  // download) unplugs the device instead.
  if (!alive && !gone_) vanishLocked("(fault)");
  return Result::ok;
}

// One call carries one piece of a Bulk-OUT transfer, which may hold a header, data, alignment
// bytes or several of these in a row; out_ keeps the position across calls.
Result Usb488Device::bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                             std::uint32_t timeoutMs, std::size_t* done, const Cancel& cancelled) {
  *done = 0;
  const auto deadline = deadlineAfter(timeoutMs);
  Lock lock(mutex_);
  if (endpoint != kBulkOut) return Result::io;
  // Held off within a transfer: the host's packets wait (every piece but a
  // transfer's last is whole packets, so this is a packet boundary).
  for (;;) {
    if (const Result r = usableLocked(cancelled); r != Result::ok) return r;
    const auto now = Clock::now();
    // (Only the transfer it hit: an abort, a clear or a cleared halt ends it.)
    if (out_.idle() || out_.tag != outHeldOff_.tag || now >= outHeldOff_.until) break;
    if (now >= deadline) return Result::timeout;
    changed_.wait_until(lock, std::min({deadline, outHeldOff_.until, now + kWaitSlice}));
  }
  if (outHalted_) return Result::stall;
  // A piece that is not a whole number of packets ends in a short packet,
  // which ends the transfer.
  const bool endsTransfer = size % config_.maxPacket != 0 || size == 0;
  std::size_t pos = 0;
  while (pos < size) {
    if (out_.part == OutState::Part::header) {
      const std::size_t n = std::min(size - pos, sizeof out_.header - out_.headerGot);
      std::memcpy(out_.header + out_.headerGot, data + pos, n);
      out_.headerGot += n;
      pos += n;
      if (out_.headerGot < sizeof out_.header) continue;
      // A header may arrive split over pieces; it is parsed only once all of it is in.
      if (const Result r = headerArrivedLocked(); r != Result::ok) return r;
    } else if (out_.part == OutState::Part::data) {
      const std::size_t n = std::min<std::size_t>(size - pos, out_.dataLeft);
      out_.dataLeft -= static_cast<std::uint32_t>(n);
      out_.received += static_cast<std::uint32_t>(n);
      // The session sees end only with the last data byte of a transfer that has EOM set.
      const bool end = out_.eom && out_.dataLeft == 0;
      if (out_.dataLeft == 0) out_.part = OutState::Part::alignment;
      const Result r = deliverLocked(lock, data + pos, n, end);
      pos += n;
      if (r != Result::ok) return r;
      if (gone_) break;  // the message restarted the instrument: it took the bytes
    } else {
      const std::size_t n = std::min(size - pos, out_.alignmentLeft);
      out_.alignmentLeft -= n;
      pos += n;
    }
    // Once alignment is done, the transfer is over and out_ waits for a new header; any bytes
    // still in the same piece halt the endpoint.
    if (out_.part == OutState::Part::alignment && out_.alignmentLeft == 0) {
      out_ = OutState{};
      if (pos < size) return haltOutLocked("bytes after the end of a transfer");
    }
  }
  *done = size;
  // A short packet with data or alignment still owed halts Bulk-OUT; *done already counts the
  // whole piece as taken.
  if (endsTransfer && !out_.idle() && !gone_)
    return haltOutLocked("transfer ended by a short packet before its size");
  return Result::ok;
}

// ---- Bulk-IN ---------------------------------------------------------------------

// Reads the response for `request` out of the session: at most its size,
// stopping after its termination character when it asked for one.
std::size_t Usb488Device::readSessionLocked(Lock& lock, std::uint8_t* out, const Request& request,
                                            bool* end, bool* atTermChar) {
  std::size_t got = 0;
  *end = false;
  *atTermChar = false;
  lock.unlock();
  // Ready (MAV), so none of these reads waits.
  while (got < request.size && !*end && !*atTermChar) {
    const std::size_t ask = request.termCharEnabled ? 1 : request.size - got;
    const Session::ReadResult r =
        session_->readResponse(out + got, ask, std::chrono::milliseconds(0));
    if (r.status != Session::ReadResult::Status::ok) break;
    got += r.size;
    *end = r.end;
    *atTermChar = request.termCharEnabled && r.size > 0 && out[got - 1] == request.termChar;
  }
  lock.lock();
  return got;
}

// Builds the next Bulk-IN transfer only when none is pending, a request is queued and the status
// byte shows MAV. The status byte is read unlocked, so everything is checked again once the lock
// is back.
void Usb488Device::prepareResponseLocked(Lock& lock) {
  if (bulkInPendingLocked() || requests_.empty()) return;
  lock.unlock();
  const bool ready = (session_->statusByte() & kMavBit) != 0;
  lock.lock();
  if (!ready || requests_.empty() || bulkInPendingLocked() || gone_) return;
  const Request request = requests_.front();
  // Room for the header, the most the request allows and up to three alignment bytes.
  std::vector<std::uint8_t> transfer(tmc::kHeaderSize + request.size + 3);
  bool end = false;
  bool atTermChar = false;
  const std::size_t n =
      readSessionLocked(lock, transfer.data() + tmc::kHeaderSize, request, &end, &atTermChar);
  if (requests_.empty() || requests_.front().tag != request.tag) return;  // aborted meanwhile
  requests_.pop_front();
  const UsbResponseFault fault = instrument_.faults().usbResponse();
  // The request is used up, yet no transfer is built: Bulk-IN stalls until clearHalt.
  if (fault.stall) {
    instrument_.log().line(
        client_, "Bulk-IN halted instead of answering " + tagText(request.tag) + " (fault)");
    inHalted_ = true;
    return;
  }
  // The fault flips bit 0x40 of the tag: tag 5 goes out as 69.
  const std::uint8_t tag =
      fault.wrongTag ? static_cast<std::uint8_t>(request.tag ^ 0x40) : request.tag;
  tmc::putDevDepMsgIn(transfer.data(), tag, static_cast<std::uint32_t>(n), end, atTermChar);
  // Trimmed to the bytes the session actually gave, plus alignment to a multiple of four.
  transfer.resize(tmc::kHeaderSize + n + tmc::alignmentBytes(n));
  // The most alignment bytes a device may send, rather than a zero-length packet.
  const bool padded = instrument_.faults().config().usb.padInsteadOfZeroLength &&
                      transfer.size() % config_.maxPacket == 0;
  if (padded) transfer.resize(tmc::kHeaderSize + n + config_.maxPacket - 1);
  // Cut after the sixth byte, so the host receives a header too short to parse.
  if (fault.shortHeader) transfer.resize(6);
  std::string text =
      "DEV_DEP_MSG_IN " + tagText(tag) + " len=" + std::to_string(n) + " eom=" + (end ? "1" : "0");
  if (padded) text += " (padded to a short packet)";
  if (fault.wrongTag) text += " (wrong tag: fault)";
  if (fault.shortHeader) text += " (cut to 6 bytes: fault)";
  if (fault.delay.count() > 0)
    text += " (late by " + std::to_string(fault.delay.count()) + " ms: fault)";
  instrument_.log().line(client_, text);
  fifo_ = std::move(transfer);
  fifoPos_ = 0;
  // A transfer that fills its last packet exactly needs a zero-length packet after it to end.
  zeroLengthDue_ = fifo_.size() % config_.maxPacket == 0;
  fifoTag_ = request.tag;
  // A response delayed by a fault is ready but not sent until then; bulkIn waits for this moment.
  fifoReadyAt_ = Clock::now() + fault.delay;
}

void Usb488Device::endBulkInTransferLocked() {
  fifo_.clear();
  fifoPos_ = 0;
  zeroLengthDue_ = false;
}

// Copies whole packets while they fit in the host's buffer. With 64-byte packets, 140 bytes and
// room for 512, it sends 64, 64 and 12 and ends on the short one. If the buffer fills exactly with
// nothing left but a zero-length packet due, the transfer stays open and a later call that finds
// nothing left returns with *done at 0, standing for that packet.
Result Usb488Device::sendPacketsLocked(std::uint8_t* data, std::size_t capacity,
                                       std::size_t* done) {
  const std::size_t packet = config_.maxPacket;
  for (;;) {
    if (*done == capacity) return Result::ok;  // the host's buffer is full; the rest waits
    const std::size_t left = fifo_.size() - fifoPos_;
    if (left == 0) {
      // The zero-length packet (or, after an abort, the short packet) that
      // ends the transfer.
      endBulkInTransferLocked();
      return Result::ok;
    }
    const std::size_t n = std::min(packet, left);
    // With room for 50 bytes and a 64-byte packet to send, the host cannot take it: the rest of
    // the transfer is dropped and overflow returned.
    if (n > capacity - *done) {
      instrument_.log().line(client_, "Bulk-IN packet larger than the host's buffer (overflow)");
      endBulkInTransferLocked();
      return Result::overflow;
    }
    std::memcpy(data + *done, fifo_.data() + fifoPos_, n);
    *done += n;
    fifoPos_ += n;
    // Reported to the host by CHECK_ABORT_BULK_IN_STATUS.
    sentInBytes_ += static_cast<std::uint32_t>(n);
    // A short packet ends the transfer, as does its last full packet when
    // no zero-length one is due.
    if (n < packet || (fifoPos_ == fifo_.size() && !zeroLengthDue_)) {
      endBulkInTransferLocked();
      return Result::ok;
    }
  }
}

// usable and halted are checked both before and after prepareResponseLocked, because it drops the
// lock and a detach, cancel or stall fault may come meanwhile.
Result Usb488Device::bulkIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                            std::uint32_t timeoutMs, std::size_t* done, const Cancel& cancelled) {
  *done = 0;
  const auto deadline = deadlineAfter(timeoutMs);
  Lock lock(mutex_);
  if (endpoint != kBulkIn) return Result::io;
  for (;;) {
    if (const Result r = usableLocked(cancelled); r != Result::ok) return r;
    if (inHalted_) return Result::stall;
    prepareResponseLocked(lock);
    if (const Result r = usableLocked(cancelled); r != Result::ok) return r;
    if (inHalted_) return Result::stall;
    const auto now = Clock::now();
    if (bulkInPendingLocked() && now >= fifoReadyAt_)
      return sendPacketsLocked(data, capacity, done);
    if (now >= deadline) return Result::timeout;
    auto wakeAt = std::min(deadline, now + kWaitSlice);
    // A delayed transfer wakes the loop at its ready time rather than at the next slice.
    if (bulkInPendingLocked()) wakeAt = std::min(wakeAt, fifoReadyAt_);
    changed_.wait_until(lock, wakeAt);
  }
}

// ---- Interrupt-IN ----------------------------------------------------------------

Result Usb488Device::interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                                 std::uint32_t timeoutMs, std::size_t* done,
                                 const Cancel& cancelled) {
  *done = 0;
  const auto deadline = deadlineAfter(timeoutMs);
  Lock lock(mutex_);
  if (!config_.interruptEndpoint || endpoint != kInterruptIn) return Result::io;
  for (;;) {
    if (const Result r = usableLocked(cancelled); r != Result::ok) return r;
    const auto now = Clock::now();
    if (!notifications_.empty() && notifications_.front().readyAt <= now) {
      // The notification stays queued for a read with room enough.
      if (capacity < tmc::kNotificationSize) return Result::overflow;
      std::memcpy(data, notifications_.front().bytes.data(), tmc::kNotificationSize);
      notifications_.pop_front();
      *done = tmc::kNotificationSize;
      return Result::ok;
    }
    if (now >= deadline) return Result::timeout;
    changed_.wait_until(lock, std::min(deadline, now + kWaitSlice));
  }
}

// ---- the control endpoint ----------------------------------------------------------

std::vector<std::uint8_t> Usb488Device::classRequestLocked(Lock& lock,
                                                           const wire::usb::ControlSetup& setup,
                                                           bool* stall, ResponseFault* heldBack) {
  const auto tag = static_cast<std::uint8_t>(setup.value & 0xFF);
  const bool toInterface =
      setup.requestType == tmc::kToInterface && setup.index == config_.interfaceNumber;
  const bool toBulkOut = setup.requestType == tmc::kToEndpoint && setup.index == kBulkOut;
  const bool toBulkIn = setup.requestType == tmc::kToEndpoint && setup.index == kBulkIn;
  switch (setup.request) {
    case tmc::kInitiateAbortBulkOut:
      if (!toBulkOut) break;
      // Nothing is being received past a header yet, so there is nothing to abort.
      if (out_.part == OutState::Part::header) return {tmc::kFailed, 0};
      if (instrument_.faults().usbAbortOutNotYet()) {
        instrument_.log().line(client_,
                               "abort Bulk-OUT " + tagText(tag) + ": not yet (FIFO not empty)");
        // The injected fault answers as if another transfer were under way, naming the current
        // tag, so the host has to try again.
        return {tmc::kTransferNotInProgress, out_.tag};
      }
      if (out_.tag != tag) return {tmc::kTransferNotInProgress, out_.tag};
      instrument_.log().line(client_, "abort Bulk-OUT " + tagText(tag));
      // The bytes of the aborted transfer taken so far; CHECK_ABORT_BULK_OUT_STATUS reports them
      // in bytes 4 to 7.
      abortedOutBytes_ = out_.received;
      out_ = OutState{};
      return {tmc::kSuccess, tag};
    case tmc::kCheckAbortBulkOutStatus: {
      if (!toBulkOut) break;
      std::vector<std::uint8_t> reply(tmc::kCheckAbortReplySize, 0);
      reply[0] = tmc::kSuccess;
      putU32(reply.data() + 4, abortedOutBytes_);
      return reply;
    }
    case tmc::kInitiateAbortBulkIn: {
      if (!toBulkIn) break;
      const bool inFlight = bulkInPendingLocked() && fifoTag_ == tag;
      const bool requested = std::any_of(requests_.begin(), requests_.end(),
                                         [tag](const Request& r) { return r.tag == tag; });
      // When neither a pending transfer nor a queued request has the tag, the host is told the tag
      // in progress, the pending transfer's before a queued request's, or gets failed when there
      // is none.
      if (!inFlight && !requested) {
        if (bulkInPendingLocked() || !requests_.empty())
          return {tmc::kTransferNotInProgress,
                  bulkInPendingLocked() ? fifoTag_ : requests_.front().tag};
        return {tmc::kFailed, 0};
      }
      instrument_.log().line(client_, "abort Bulk-IN " + tagText(tag));
      requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                     [tag](const Request& r) { return r.tag == tag; }),
                      requests_.end());
      // The transfer ends at once, with a short packet.
      fifo_.clear();
      fifoPos_ = 0;
      zeroLengthDue_ = true;
      fifoTag_ = tag;
      fifoReadyAt_ = Clock::now();
      changed_.notify_all();
      return {tmc::kSuccess, tag};
    }
    case tmc::kCheckAbortBulkInStatus: {
      if (!toBulkIn) break;
      std::vector<std::uint8_t> reply(tmc::kCheckAbortReplySize, 0);
      const bool queued = bulkInPendingLocked();
      // Pending, with bit 0 of the second byte set, while a Bulk-IN transfer still waits to be
      // read.
      reply[0] = queued ? tmc::kPending : tmc::kSuccess;
      reply[1] = queued ? 0x01 : 0x00;
      putU32(reply.data() + 4, sentInBytes_);
      return reply;
    }
    case tmc::kInitiateClear: {
      if (!toInterface) break;
      instrument_.log().line(client_, "INITIATE_CLEAR");
      out_ = OutState{};
      // Bulk-OUT stays halted until the host clears it, once the clear is done.
      outHalted_ = true;
      requests_.clear();
      // What is already in the Bulk-IN FIFO stays for the host to read out.
      lock.unlock();
      // Unlocked, for the same reason as deliverLocked: the session may act on the instrument,
      // which can detach the device.
      session_->deviceClear();
      lock.lock();
      return {tmc::kSuccess};
    }
    case tmc::kCheckClearStatus:
      if (!toInterface) break;
      if (instrument_.faults().usbClearCheckFails()) {
        instrument_.log().line(client_, "CHECK_CLEAR_STATUS failed (fault)");
        return {tmc::kFailed, 0x00};
      }
      // Pending until the host has read out the Bulk-IN transfer that stays after the clear.
      if (bulkInPendingLocked()) return {tmc::kPending, 0x01};
      return {tmc::kSuccess, 0x00};
    case tmc::kGetCapabilities: {
      if (!toInterface) break;
      tmc::Capabilities caps;
      caps.indicatorPulse = true;
      caps.termChar = config_.termChar;
      caps.usb488 = true;
      caps.usb4882 = true;
      caps.remoteLocal = true;
      caps.trigger = true;
      caps.usb488Device = 0x0F;  // SCPI, SR1, RL1, DT1
      std::vector<std::uint8_t> reply(tmc::kCapabilitiesSize);
      tmc::putCapabilities(reply.data(), caps);
      return reply;
    }
    case tmc::kRenControl:
      if (!toInterface) break;
      instrument_.log().line(client_,
                             std::string("REN_CONTROL: REN ") +
                                 ((setup.value & tmc::kRenAssert) ? "asserted" : "released"));
      return {tmc::kSuccess};
    case tmc::kIndicatorPulse:
    case tmc::kGoToLocal:
    case tmc::kLocalLockout:
      if (!toInterface) break;
      return {tmc::kSuccess};
    case tmc::kReadStatusByte: {
      if (!toInterface) break;
      // Tags outside 2 to 127 are refused with failed.
      if (tag < 2 || tag > 127) return {tmc::kFailed, tag, 0};
      // The injected fault reports Interrupt-IN busy while a notification is still queued.
      if (instrument_.faults().config().usb.interruptBusy && config_.interruptEndpoint &&
          !notifications_.empty()) {
        instrument_.log().line(client_, "READ_STATUS_BYTE " + tagText(tag) + ": Interrupt-IN busy");
        return {tmc::kInterruptInBusy, tag, 0};
      }
      // A status byte held back by a fault comes late, or never: on
      // Interrupt-IN, or as a control reply the device does not finish.
      const ResponseFault held = instrument_.faults().serialPoll();
      if (held.never || held.delay.count() > 0)
        instrument_.log().line(client_, "READ_STATUS_BYTE held back (fault)");
      // Without an interrupt endpoint the status byte goes in the reply itself, and controlIn
      // applies the hold-back; with one, the reply's third byte is 0 and the status byte follows
      // on Interrupt-IN.
      if (!config_.interruptEndpoint) {
        *heldBack = held;
        return {tmc::kSuccess, tag, session_->statusByte()};
      }
      if (!held.never) {
        // The first notification byte joins kNotifyStatusByte and the tag; never-sent status bytes
        // are simply not queued.
        notifications_.push_back(
            {{static_cast<std::uint8_t>(tmc::kNotifyStatusByte | tag), session_->statusByte()},
             Clock::now() + held.delay});
        changed_.notify_all();
      }
      return {tmc::kSuccess, tag, 0};
    }
    default: break;
  }
  *stall = true;
  return {};
}

// The reply is worked out first, then held back as a fault asks. A reply held back for ever waits
// until the host's timeout, a cancel or the device leaving, and with kWaitForever only the last
// two end it.
Result Usb488Device::controlIn(const wire::usb::ControlSetup& setup, std::uint8_t* data,
                               std::uint32_t timeoutMs, std::size_t* done,
                               const Cancel& cancelled) {
  *done = 0;
  const auto deadline = deadlineAfter(timeoutMs);
  Lock lock(mutex_);
  if (const Result r = usableLocked(cancelled); r != Result::ok) return r;
  bool stall = false;
  ResponseFault heldBack;
  const std::vector<std::uint8_t> reply = classRequestLocked(lock, setup, &stall, &heldBack);
  if (stall) return Result::stall;
  // A reply held back: the host waits for it as long as it is willing to.
  const auto due = heldBack.never ? Clock::time_point::max() : Clock::now() + heldBack.delay;
  while (Clock::now() < due) {
    if (const Result r = usableLocked(cancelled); r != Result::ok) return r;
    if (Clock::now() >= deadline) return Result::timeout;
    changed_.wait_until(lock, std::min({due, deadline, Clock::now() + kWaitSlice}));
  }
  if (gone_) return Result::noDevice;
  *done = std::min<std::size_t>(reply.size(), setup.length);
  std::memcpy(data, reply.data(), *done);
  return Result::ok;
}

// Clearing Bulk-OUT also drops any partly received transfer; Interrupt-IN is accepted with nothing
// to clear, and any other endpoint gets io.
Result Usb488Device::clearHalt(std::uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return Result::noDevice;
  if (endpoint == kBulkOut) {
    outHalted_ = false;
    out_ = OutState{};
  } else if (endpoint == kBulkIn) {
    inHalted_ = false;
  } else if (endpoint != kInterruptIn) {
    return Result::io;
  }
  return Result::ok;
}

}  // namespace benchfw::sim
