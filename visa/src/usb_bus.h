// Where USB sessions find their devices, and the USBTMC transport's own
// ways in for tests and fuzzing.
//
// The bus is libusb's (libusb_bus.cpp) unless a program that links the
// static library has put another in its place: the test suites put the
// simulator's USB front there. Nothing of this leaves the shared library,
// which exports only the vi* functions, so a program linked against an
// installed libbenchfw_visa.so always talks to real hardware.
#ifndef BENCHFW_VISA_USB_BUS_H
#define BENCHFW_VISA_USB_BUS_H

#include <cstddef>
#include <memory>

#include "resource_name.h"
#include "transport.h"
#include "visa.h"
#include "wire/usb_device.h"

namespace benchfw::visa {

// Transfer sizes of a USBTMC session.
struct UsbtmcSettings {
  // Data bytes in one DEV_DEP_MSG_OUT transfer: a longer message goes as
  // several, END on the last only.
  std::size_t maxOutTransfer = std::size_t{1} << 20;
  // The most a REQUEST_DEV_DEP_MSG_IN asks for.
  std::size_t maxInTransfer = std::size_t{1} << 20;
};

// The bus viOpen uses for USB resources, and the transfer sizes it gives
// their sessions.
usb::Bus& usbBus();
UsbtmcSettings usbtmcSettings();
// Puts `bus` in libusb's place (null: libusb again), with `settings` for
// the sessions opened from then on. `bus` must outlive every session
// opened on it.
void useUsbBus(usb::Bus* bus, const UsbtmcSettings& settings = {});
// libusb's bus: enumeration of the machine's devices.
usb::Bus& libusbBus();

ViStatus openUsbtmcTransportOn(usb::Bus& bus, const ResourceName& name, bool exclusive,
                               const UsbtmcSettings& settings, std::unique_ptr<Transport>* out);

// The transport on a device that is open already, on interface `intf`
// (claimed here).
ViStatus adoptUsbtmcDevice(std::unique_ptr<usb::Device> device,
                           const usb::InterfaceDescriptor& intf, bool exclusive,
                           const UsbtmcSettings& settings, std::unique_ptr<Transport>* out);

}  // namespace benchfw::visa

#endif
