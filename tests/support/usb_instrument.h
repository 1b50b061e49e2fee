// A simulated instrument in this process, on a simulated USB bus that our
// VISA library uses in libusb's place for as long as this lives. For the
// suites that link the static library, the simulator's library and the
// library's own headers (visa/src); header-only, so that the support
// library itself needs neither.
#ifndef BENCHFW_TESTS_SUPPORT_USB_INSTRUMENT_H
#define BENCHFW_TESTS_SUPPORT_USB_INSTRUMENT_H

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "core/testing.h"
#include "sim/core/dialogue_log.h"
#include "sim/core/instrument.h"
#include "sim/fronts/usb/usb_front.h"
#include "transports/usbtmc/usb_bus.h"

namespace benchfw::test {

class UsbInstrument {
 public:
  // `logPath`: where the simulator's dialogue log goes ("" for none).
  explicit UsbInstrument(sim::InstrumentConfig config = {}, sim::UsbDeviceConfig usb = {},
                         visa::UsbtmcSettings settings = {}, const std::string& logPath = "")
      : usb_(usb),
        instrument_(std::move(config), openLog(log_, logPath)),
        front_(instrument_, usb) {
    instrument_.addFront(&front_);
    instrument_.start();
    waitUntilOnTheBus(std::chrono::seconds(5));
    visa::useUsbBus(&front_, settings);
  }
  ~UsbInstrument() {
    visa::useUsbBus(nullptr);
    instrument_.stop();
    instrument_.removeFront(&front_);
  }
  UsbInstrument(const UsbInstrument&) = delete;
  UsbInstrument& operator=(const UsbInstrument&) = delete;

  // Waits up to `bound` for the device to be on the bus (the front hears
  // that the instrument is up just after it is); false if it is not.
  bool waitUntilOnTheBus(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!front_.attached()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  sim::Instrument& instrument() { return instrument_; }
  sim::UsbFront& front() { return front_; }

  // "USB0::0x1234::0x5678::SN000123::INSTR" for the device as configured.
  std::string resource(const char* interface = "") const {
    char text[128];
    std::snprintf(text, sizeof text, "USB0::0x%04X::0x%04X::%s%s::INSTR", usb_.vendorId,
                  usb_.productId, instrument_.config().serial.c_str(), interface);
    return text;
  }

 private:
  static sim::DialogueLog& openLog(sim::DialogueLog& log, const std::string& path) {
    std::string error;
    if (!path.empty()) log.open(path, &error);
    return log;
  }

  sim::DialogueLog log_;
  const sim::UsbDeviceConfig usb_;
  sim::Instrument instrument_;
  sim::UsbFront front_;
};

}  // namespace benchfw::test

#endif
