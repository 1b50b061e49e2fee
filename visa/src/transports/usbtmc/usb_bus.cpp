/*
 * Keeps the process-wide choice of USB bus and USBTMC settings behind one mutex; useUsbBus
 * replaces both, and usbBus falls back to libusb's bus while none is set.
 */
#include "transports/usbtmc/usb_bus.h"

#include <mutex>

namespace benchfw::visa {
namespace {

struct Choice {
  std::mutex mutex;
  wire::usb::Bus* bus = nullptr;  // null: libusb's
  UsbtmcSettings settings;
};

Choice& choice() {
  static Choice* chosen = new Choice;  // never destroyed, like the session table
  return *chosen;
}

}  // namespace

wire::usb::Bus& usbBus() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  // The reference outlives the lock, so a bus passed to useUsbBus must stay alive for as long as
  // callers use it.
  return c.bus ? *c.bus : libusbBus();
}

UsbtmcSettings usbtmcSettings() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  return c.settings;
}

void useUsbBus(wire::usb::Bus* bus, const UsbtmcSettings& settings) {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  c.bus = bus;
  c.settings = settings;
}

}  // namespace benchfw::visa
