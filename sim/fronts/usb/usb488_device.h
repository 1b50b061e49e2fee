// The simulated instrument as a USB488 device: one USBTMC interface (class
// 0xFE, subclass 3, protocol 1) with a Bulk-OUT, a Bulk-IN and, if so
// configured, an Interrupt-IN endpoint, answering at the level of USB
// transfers (wire/usb_device.h).
//
// One Usb488Device is one stay on the bus: it has its own Session on the
// instrument (so the same state, error queue, image checks, restarts and
// faults apply as on every other front), and it is gone for good once the
// instrument restarts or a fault unplugs it; the front then attaches a new
// one (usb_front.h).
//
// What it does with the transfers:
//  * Bulk-OUT is taken packet by packet: a DEV_DEP_MSG_OUT's data goes to
//    the session, END with the last byte of a transfer that has EOM; a
//    REQUEST_DEV_DEP_MSG_IN is queued. A header it cannot take, bytes after
//    the end of a transfer in the same piece, or a transfer ended by a short
//    packet before its announced size, halt the endpoint. Under a fault
//    it stops taking packets of a transfer for a while (NAKs), and the
//    host's call times out.
//  * A queued request is answered on Bulk-IN once a response is ready:
//    header, data, alignment bytes, then a short packet (a zero-length one
//    when the transfer fills whole packets). A host buffer that cannot take
//    a whole packet gets an overflow.
//  * Class requests on the control endpoint: the aborts (NBYTES_RXD after
//    a Bulk-OUT one), the clear (which halts Bulk-OUT until the host clears
//    it), the capabilities, READ_STATUS_BYTE (with the byte on Interrupt-IN
//    when the endpoint exists; late or never under the instrument's serial
//    poll fault; "Interrupt-IN busy" while a notification is unread, when
//    so configured), the indicator pulse and the remote/local requests.
//    UsbFaults also makes it do what the standard allows a device and
//    hosts must cope with: alignment bytes up to a packet instead of a
//    zero-length one, an abort answered TRANSFER_NOT_IN_PROGRESS first, a
//    clear whose check fails.
//  * The host that claims the interface takes one of the instrument's
//    places for clients until it lets go.
//
// Threading: the host side makes one call at a time per handle; the
// instrument's timer thread may detach the device meanwhile, and a
// handle's cancel flag may be set from any thread. The device's mutex is
// never held while the session runs a message.
#ifndef BENCHFW_SIM_FRONTS_USB_USB488_DEVICE_H
#define BENCHFW_SIM_FRONTS_USB_USB488_DEVICE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/core/instrument.h"
#include "sim/core/session.h"
#include "wire/usb_device.h"
#include "wire/usbtmc.h"

namespace benchfw::sim {

struct UsbDeviceConfig {
  std::uint16_t vendorId = 0x1234;
  std::uint16_t productId = 0x5678;
  // wMaxPacketSize of the bulk endpoints: 512 at high speed, 64 at full speed.
  std::uint16_t maxPacket = 512;
  // An Interrupt-IN endpoint, on which READ_STATUS_BYTE answers.
  bool interruptEndpoint = true;
  // The device ends a response after the termination character when asked.
  bool termChar = true;
  // The USBTMC interface's number; any other number in front of it is a
  // vendor-specific interface.
  std::uint8_t interfaceNumber = 0;
};

class Usb488Device {
 public:
  static constexpr std::uint8_t kBulkOut = 0x01;
  static constexpr std::uint8_t kBulkIn = 0x82;
  static constexpr std::uint8_t kInterruptIn = 0x83;

  Usb488Device(Instrument& instrument, const UsbDeviceConfig& config, std::string client);
  Usb488Device(const Usb488Device&) = delete;
  Usb488Device& operator=(const Usb488Device&) = delete;

  // Off the bus: every transfer from now on ends with Result::noDevice.
  void detach();
  bool gone() const;
  // When a fault unplugged it; null time otherwise.
  std::chrono::steady_clock::time_point vanishedAt() const;
  // Ends the waits of every transfer in progress, so that they look at
  // their cancel flags.
  void wake();

  const UsbDeviceConfig& config() const { return config_; }
  const std::string& serial() const { return instrument_.config().serial; }
  std::vector<wire::usb::InterfaceDescriptor> interfaces() const;

  wire::usb::Result claim(std::uint8_t interfaceNumber);
  void release();

  using Cancel = std::atomic<bool>;
  wire::usb::Result bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                            std::uint32_t timeoutMs, std::size_t* done, const Cancel& cancelled);
  wire::usb::Result bulkIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                           std::uint32_t timeoutMs, std::size_t* done, const Cancel& cancelled);
  wire::usb::Result interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                                std::uint32_t timeoutMs, std::size_t* done,
                                const Cancel& cancelled);
  wire::usb::Result controlIn(const wire::usb::ControlSetup& setup, std::uint8_t* data,
                              std::uint32_t timeoutMs, std::size_t* done, const Cancel& cancelled);
  wire::usb::Result clearHalt(std::uint8_t endpoint);

 private:
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;

  // Where Bulk-OUT stands within a USBTMC transfer.
  struct OutState {
    enum class Part { header, data, alignment } part = Part::header;
    std::uint8_t header[wire::usbtmc::kHeaderSize] = {};
    std::size_t headerGot = 0;
    std::uint8_t tag = 0;
    std::uint32_t dataLeft = 0;
    std::size_t alignmentLeft = 0;
    bool eom = false;
    std::uint32_t received = 0;  // data bytes of this transfer so far
    bool idle() const { return part == Part::header && headerGot == 0; }
  };

  struct Request {
    std::uint8_t tag;
    std::uint32_t size;
    bool termCharEnabled;
    std::uint8_t termChar;
  };

  wire::usb::Result usableLocked(const Cancel& cancelled) const;
  wire::usb::Result haltOutLocked(const std::string& why);
  wire::usb::Result headerArrivedLocked();
  wire::usb::Result deliverLocked(Lock& lock, const std::uint8_t* data, std::size_t size, bool end);
  void prepareResponseLocked(Lock& lock);
  std::size_t readSessionLocked(Lock& lock, std::uint8_t* out, const Request& request, bool* end,
                                bool* atTermChar);
  wire::usb::Result sendPacketsLocked(std::uint8_t* data, std::size_t capacity, std::size_t* done);
  bool bulkInPendingLocked() const { return !fifo_.empty() || zeroLengthDue_; }
  void endBulkInTransferLocked();
  void vanishLocked(const std::string& why);
  std::vector<std::uint8_t> classRequestLocked(Lock& lock, const wire::usb::ControlSetup& setup,
                                               bool* stall, ResponseFault* heldBack);

  Instrument& instrument_;
  const UsbDeviceConfig config_;
  const std::string client_;
  std::unique_ptr<Session> session_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool gone_ = false;
  Clock::time_point vanishedAt_{};
  bool claimed_ = false;
  bool outHalted_ = false;
  bool inHalted_ = false;

  OutState out_;
  std::uint64_t messageBytes_ = 0;  // DEV_DEP_MSG_OUT data, for the vanish fault
  std::uint32_t abortedOutBytes_ = 0;
  // Until `until` the device takes no more packets of the transfer with
  // bTag `tag` on Bulk-OUT (a fault).
  struct HeldOff {
    std::uint8_t tag = 0;
    Clock::time_point until{};
  } outHeldOff_;

  std::deque<Request> requests_;
  // The Bulk-IN transfer being sent: its bytes from fifoPos_ on, then, if
  // due, the zero-length packet that ends it.
  std::vector<std::uint8_t> fifo_;
  std::size_t fifoPos_ = 0;
  bool zeroLengthDue_ = false;
  std::uint8_t fifoTag_ = 0;
  Clock::time_point fifoReadyAt_{};
  std::uint32_t sentInBytes_ = 0;

  struct Notification {
    std::array<std::uint8_t, wire::usbtmc::kNotificationSize> bytes;
    Clock::time_point readyAt;
  };
  std::deque<Notification> notifications_;
};

}  // namespace benchfw::sim

#endif
