// The library's ways in for tests and fuzzing, beside the C API: a
// transport set up on a connection that is already open (a socketpair, a
// pseudo-terminal, a simulated device), and the outside things viOpen
// would use put in place of the real ones. None of this is part of the C
// API or exported by the shared library; a program that links the static
// library and never calls these talks to real hardware.
#ifndef BENCHFW_VISA_CORE_TESTING_H
#define BENCHFW_VISA_CORE_TESTING_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/resource_name.h"
#include "io/file_descriptor.h"
#include "transports/discovery_targets.h"
#include "transports/serial/serial_line.h"
#include "transports/transport.h"
#include "transports/usbtmc/usb_bus.h"
#include "visa.h"

namespace benchfw::visa {

namespace gpib {
struct Api;
}

// The file that the configuration is read from instead of
// /etc/benchfw/visa.conf (empty: that one again).
void useConfigurationFileForTests(std::string path);

// Where viFindRsrc's network discovery sends its queries instead of the
// interfaces' broadcast and multicast addresses (nullopt: those again), so
// that a test can aim them at responders of its own on the loopback.
void useDiscoveryTargetsForTests(std::optional<DiscoveryTargets> targets);

// Raw socket framing on a connected stream socket; null when the process
// has no descriptor left for the transport's cancel signal.
std::unique_ptr<Transport> adoptSocketTransport(FileDescriptor fd);

// A VXI-11 link created on a connected core channel, its RPC transaction
// ids counted from `firstXid`.
ViStatus linkVxi11Transport(FileDescriptor coreChannel, std::uint32_t firstXid,
                            const std::string& device, bool exclusive, ViUInt32 openTimeoutMs,
                            std::unique_ptr<Transport>* out);

// A HiSLIP session set up on two connected channels. Without an address to
// go back to, a session that falls out of step is lost rather than opened
// again.
ViStatus initHislipTransport(FileDescriptor sync, FileDescriptor async,
                             const std::string& subAddress, bool exclusive, ViUInt32 openTimeoutMs,
                             std::unique_ptr<Transport>* out);

// GPIB through the given table of the driver library's calls (null: the
// library is absent, VI_ERROR_LIBRARY_NFOUND).
ViStatus openGpibTransportOn(const gpib::Api* api, const ResourceName& name,
                             std::unique_ptr<Transport>* out);

// The serial transport on a terminal already open (non-blocking), with its
// queues emptied and the VISA defaults applied; the probes stand in for
// the port's ioctls where given.
ViStatus adoptSerialTransport(FileDescriptor fd, PortProbes probes,
                              std::unique_ptr<Transport>* out);

// Puts `bus` in libusb's place (null: libusb again), with `settings` for
// the sessions opened from then on. `bus` must outlive every session
// opened on it.
void useUsbBus(wire::usb::Bus* bus, const UsbtmcSettings& settings = {});

// USBTMC on the device of `bus` that the name picks.
ViStatus openUsbtmcTransportOn(wire::usb::Bus& bus, const ResourceName& name, bool exclusive,
                               const UsbtmcSettings& settings, std::unique_ptr<Transport>* out);

// The transport on a device that is open already, on interface `intf`
// (claimed here).
ViStatus adoptUsbtmcDevice(std::unique_ptr<wire::usb::Device> device,
                           const wire::usb::InterfaceDescriptor& intf, bool exclusive,
                           const UsbtmcSettings& settings, std::unique_ptr<Transport>* out);

}  // namespace benchfw::visa

#endif
