// What the three TCPIP transports (raw socket, VXI-11, HiSLIP) share about
// their resource names: the lock key and the VI_ATTR_TCPIP_* attributes.
#ifndef BENCHFW_VISA_TRANSPORTS_TCPIP_NAME_H
#define BENCHFW_VISA_TRANSPORTS_TCPIP_NAME_H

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

}  // namespace benchfw::visa

#endif
