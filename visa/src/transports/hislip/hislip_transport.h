// TCPIP INSTR resources over HiSLIP (a hislipN device name).
#ifndef BENCHFW_VISA_TRANSPORTS_HISLIP_TRANSPORT_H
#define BENCHFW_VISA_TRANSPORTS_HISLIP_TRANSPORT_H

#include "transports/registry.h"

namespace benchfw::visa {

extern const TransportRow kHislipTransport;

}  // namespace benchfw::visa

#endif
