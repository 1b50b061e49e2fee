// Finding the VXI-11 core channel: GETPORT over TCP to the instrument's
// portmapper on port 111.
#ifndef BENCHFW_VISA_VXI11_PORTMAP_H
#define BENCHFW_VISA_VXI11_PORTMAP_H

#include <cstdint>
#include <string>

#include "io/socket_io.h"
#include "visa.h"

namespace benchfw::visa {

// Asks `host`'s portmapper for the TCP port of the VXI-11 core program.
// Any failure, and a port of 0 (nothing registered), is VI_ERROR_RSRC_NFOUND:
// there is no VXI-11 instrument there.
ViStatus lookupCorePort(const std::string& host, const Deadline& deadline, std::uint16_t* port);

}  // namespace benchfw::visa

#endif
