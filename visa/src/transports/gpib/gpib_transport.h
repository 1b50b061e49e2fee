// GPIB INSTR resources, through the GPIB driver's library.
#ifndef BENCHFW_VISA_TRANSPORTS_GPIB_TRANSPORT_H
#define BENCHFW_VISA_TRANSPORTS_GPIB_TRANSPORT_H

#include "transports/registry.h"

namespace benchfw::visa {

extern const TransportRow kGpibTransport;

}  // namespace benchfw::visa

#endif
