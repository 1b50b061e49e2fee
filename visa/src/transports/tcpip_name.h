// What the three TCPIP transports (raw socket, VXI-11, HiSLIP) share about
// their resource names: the lock key, the VI_ATTR_TCPIP_* attributes, and
// the names discovery makes for what it finds.
#ifndef BENCHFW_VISA_TRANSPORTS_TCPIP_NAME_H
#define BENCHFW_VISA_TRANSPORTS_TCPIP_NAME_H

#include <cstdint>
#include <string>

#include "core/resource_name.h"
#include "visa.h"

namespace benchfw::visa {

// The host as a key: host names are case-insensitive. (Different names for
// one host, such as a name and its address, still count as different
// resources.)
std::string tcpipHostKey(const ResourceName& name);

// Which of the TCPIP attributes a kind of name carries.
struct TcpipAttributes {
  bool port;    // VI_ATTR_TCPIP_PORT: SOCKET, HiSLIP
  bool device;  // VI_ATTR_TCPIP_DEVICE_NAME: VXI-11, HiSLIP
};

// VI_ATTR_TCPIP_ADDR, and the port and device name where `has` says;
// VI_ERROR_NSUP_ATTR for anything else.
ViStatus tcpipNameAttribute(const ResourceName& name, TcpipAttributes has, ViAttr attr, void* out);

// The names viFindRsrc lists for an instrument found on the network, written
// out in full as the parser writes them (so that one instrument found two
// ways is spelled the same), from a numeric host ("10.0.0.5", "fe80::1%eth0").
// Empty when the result would not parse: such a name could not be opened.
std::string tcpipInstrName(const std::string& host, const std::string& device);
std::string tcpipSocketName(const std::string& host, std::uint16_t port);

}  // namespace benchfw::visa

#endif
