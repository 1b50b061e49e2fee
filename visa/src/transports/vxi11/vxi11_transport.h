// TCPIP INSTR resources over VXI-11 (ONC RPC).
#ifndef BENCHFW_VISA_TRANSPORTS_VXI11_TRANSPORT_H
#define BENCHFW_VISA_TRANSPORTS_VXI11_TRANSPORT_H

#include "transports/registry.h"

namespace benchfw::visa {

extern const TransportRow kVxi11Transport;

}  // namespace benchfw::visa

#endif
