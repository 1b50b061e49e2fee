// TCPIP SOCKET resources: raw SCPI over a TCP connection.
#ifndef BENCHFW_VISA_TRANSPORTS_SOCKET_TRANSPORT_H
#define BENCHFW_VISA_TRANSPORTS_SOCKET_TRANSPORT_H

#include "transports/registry.h"

namespace benchfw::visa {

extern const TransportRow kSocketTransport;

}  // namespace benchfw::visa

#endif
