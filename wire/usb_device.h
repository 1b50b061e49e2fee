// The USB seam: the few operations on a USB device that a USBTMC host
// needs, at the level of transfers. The VISA library's USBTMC transport is
// written against it; the library's libusb backend puts it on real
// hardware, and the simulator's USB front answers it with a simulated
// USB488 instrument, so that the protocol is proven without hardware.
//
// Contract for every implementation:
//  * Every call that waits ends by its time-out (kWaitForever: no bound;
//    0: take what is ready now, wait for nothing more).
//  * One call at a time per Device, except cancel(), which may come from
//    any thread and makes the call in progress, and every later one,
//    return Result::cancelled promptly.
//  * A Device releases a claimed interface and closes itself when
//    destroyed.
#ifndef BENCHFW_WIRE_USB_DEVICE_H
#define BENCHFW_WIRE_USB_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace benchfw::wire::usb {

inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

enum class Result {
  ok,
  timeout,    // nothing (more) within the time-out; *done tells what did move
  stall,      // the endpoint is halted (or the device refused a control request)
  overflow,   // the device sent more than the buffer holds
  noDevice,   // the device has left the bus
  cancelled,  // cancel() cut the call off
  busy,       // another program has claimed the interface
  access,     // no permission to open the device
  io,         // anything else
};

// One endpoint of an interface; address 0: the interface has none.
struct Endpoint {
  std::uint8_t address = 0;
  std::uint16_t maxPacket = 0;
};

// An interface of the active configuration (its first alternate setting).
struct InterfaceDescriptor {
  std::uint8_t number = 0;
  std::uint8_t interfaceClass = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  Endpoint bulkOut;
  Endpoint bulkIn;
  Endpoint interruptIn;
};

// The setup stage of a control transfer from the device to the host.
struct ControlSetup {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
};

// An opened device.
class Device {
 public:
  virtual ~Device() = default;

  virtual std::uint16_t vendorId() const = 0;
  virtual std::uint16_t productId() const = 0;
  // The serial number string ("" when the device has none).
  virtual Result serialNumber(std::string* out) = 0;
  virtual std::vector<InterfaceDescriptor> interfaces() = 0;
  // Takes the interface for this host (a kernel driver bound to it is
  // detached, and reattached when the device is closed).
  virtual Result claim(std::uint8_t interfaceNumber) = 0;

  // One transfer on an endpoint. A bulk-out transfer whose length is a
  // multiple of the endpoint's packet size does not end the device's
  // transfer: the next call continues it. A transfer in ends at a short
  // packet or when `capacity` bytes have come.
  virtual Result bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                         std::uint32_t timeoutMs, std::size_t* done) = 0;
  virtual Result bulkIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                        std::uint32_t timeoutMs, std::size_t* done) = 0;
  virtual Result interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                             std::uint32_t timeoutMs, std::size_t* done) = 0;
  // A control transfer with a data stage to the host (setup.length bytes
  // at most into `data`).
  virtual Result controlIn(const ControlSetup& setup, std::uint8_t* data, std::uint32_t timeoutMs,
                           std::size_t* done) = 0;
  // CLEAR_FEATURE(ENDPOINT_HALT), which also resets the data toggle.
  virtual Result clearHalt(std::uint8_t endpoint) = 0;

  virtual void cancel() = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // Opens every device on the bus with these ids into *out. Result::access
  // when some such device could not be opened for lack of permission (the
  // others are still opened), Result::ok otherwise, also when none is there.
  virtual Result openAll(std::uint16_t vendorId, std::uint16_t productId,
                         std::vector<std::unique_ptr<Device>>* out) = 0;
  // Opens every device on the bus that has a USBTMC interface (class
  // 0xFE, subclass 3) into *out, to list them; the ones that cannot be
  // opened are left out.
  virtual Result openUsbtmc(std::vector<std::unique_ptr<Device>>* out) = 0;
};

}  // namespace benchfw::wire::usb

#endif
