// ASRL INSTR resources: a serial line through the terminal interface.
#ifndef BENCHFW_VISA_TRANSPORTS_SERIAL_TRANSPORT_H
#define BENCHFW_VISA_TRANSPORTS_SERIAL_TRANSPORT_H

#include "transports/registry.h"

namespace benchfw::visa {

extern const TransportRow kSerialTransport;

}  // namespace benchfw::visa

#endif
