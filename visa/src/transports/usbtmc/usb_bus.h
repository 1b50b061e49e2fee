// Where USB sessions find their devices (core/testing.h has the USBTMC
// transport's own ways in for tests and fuzzing).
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

#include "core/resource_name.h"
#include "transports/transport.h"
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
wire::usb::Bus& usbBus();
UsbtmcSettings usbtmcSettings();
// libusb's bus: enumeration of the machine's devices.
wire::usb::Bus& libusbBus();

}  // namespace benchfw::visa

#endif
