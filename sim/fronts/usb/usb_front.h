// The instrument's USB port: a simulated bus with the instrument on it as
// a USB488 device (usb488_device.h). It is the USB seam's bus
// (wire/usb_device.h), so the VISA library's USBTMC transport opens the
// simulated instrument the way it opens a real one through libusb.
//
// The device is on the bus while the instrument is up: a restart takes it
// off (instrumentDown(): new opens find nothing, then every open handle
// gets Result::noDevice), and a fresh one -- new session, new state --
// comes on when the instrument is up again. A fault that unplugs the device
// (UsbFaults::vanishAfterBytes, or one that drops a client) takes it off
// for UsbFaults::vanishFor.
//
// In-process only: tests put it in the library's place with
// benchfw::visa::useUsbBus(); benchfw-sim has no USB port.
#ifndef BENCHFW_SIM_FRONTS_USB_USB_FRONT_H
#define BENCHFW_SIM_FRONTS_USB_USB_FRONT_H

#include <memory>
#include <mutex>

#include "sim/core/instrument.h"
#include "sim/fronts/usb/usb488_device.h"
#include "wire/usb_device.h"

namespace benchfw::sim {

class UsbFront : public Front, public wire::usb::Bus {
 public:
  // Add it to the instrument (addFront) before the instrument starts, and
  // remove it before it goes.
  UsbFront(Instrument& instrument, UsbDeviceConfig config);
  ~UsbFront() override;
  UsbFront(const UsbFront&) = delete;
  UsbFront& operator=(const UsbFront&) = delete;

  void instrumentDown() override;
  void instrumentUp() override;

  wire::usb::Result openAll(std::uint16_t vendorId, std::uint16_t productId,
                            std::vector<std::unique_ptr<wire::usb::Device>>* out) override;
  wire::usb::Result openUsbtmc(std::vector<std::unique_ptr<wire::usb::Device>>* out) override;

  // The device is on the bus now.
  bool attached();

 private:
  std::shared_ptr<Usb488Device> deviceLocked();

  Instrument& instrument_;
  const UsbDeviceConfig config_;
  std::mutex mutex_;
  bool up_ = false;
  std::shared_ptr<Usb488Device> device_;
  unsigned attachments_ = 0;
};

}  // namespace benchfw::sim

#endif
