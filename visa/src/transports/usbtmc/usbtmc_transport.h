// USB INSTR resources over USBTMC with the USB488 subclass.
#ifndef BENCHFW_VISA_TRANSPORTS_USBTMC_TRANSPORT_H
#define BENCHFW_VISA_TRANSPORTS_USBTMC_TRANSPORT_H

#include "transports/registry.h"

namespace benchfw::visa {

extern const TransportRow kUsbtmcTransport;

}  // namespace benchfw::visa

#endif
