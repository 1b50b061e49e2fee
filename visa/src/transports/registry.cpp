/*
 * Holds the fixed table of the six transport rows, in the order viFindRsrc lists what they find:
 * transportRows hands out the whole table, and transportFor searches it for the row that serves
 * one kind of parsed name.
 */
#include "transports/registry.h"

#include <array>

#include "transports/gpib/gpib_transport.h"
#include "transports/hislip/hislip_transport.h"
#include "transports/serial/serial_transport.h"
#include "transports/socket/socket_transport.h"
#include "transports/usbtmc/usbtmc_transport.h"
#include "transports/vxi11/vxi11_transport.h"

namespace benchfw::visa {
namespace {

// Serial ports before USB devices: the order viFindRsrc has always listed them in.
constexpr std::array<const TransportRow*, 6> kRows = {
    &kSocketTransport, &kVxi11Transport,  &kHislipTransport,
    &kSerialTransport, &kUsbtmcTransport, &kGpibTransport,
};

}  // namespace

std::span<const TransportRow* const> transportRows() { return kRows; }

// A linear scan of the table: the first row whose kind matches is returned, and null when none
// does.
const TransportRow* transportFor(ResourceName::Kind kind) {
  for (const TransportRow* row : kRows) {
    if (row->kind == kind) return row;
  }
  return nullptr;
}

}  // namespace benchfw::visa
