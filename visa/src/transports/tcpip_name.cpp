/*
 * Builds and reads back the TCPIP resource names that the transports share: a lower-cased host
 * key, VI_ATTR_TCPIP_* values taken from a parsed name, and discovery names written out as text
 * and then passed through parseResourceName, so that its expanded spelling is what comes back.
 */
#include "transports/tcpip_name.h"

#include "core/attribute_value.h"

namespace benchfw::visa {

namespace {

std::string expandedOrEmpty(const std::string& name) {
  ResourceName parsed;
  // A name that fails to parse gives an empty string, not an error status.
  if (parseResourceName(name.c_str(), &parsed) != VI_SUCCESS) return {};
  return parsed.expanded;
}

// An IPv6 literal goes in brackets, so that its colons are not taken for
// the name's separators.
std::string hostField(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

std::string tcpipHostKey(const ResourceName& name) { return lowerCase(name.host); }

ViStatus tcpipNameAttribute(const ResourceName& name, TcpipAttributes has, ViAttr attr, void* out) {
  switch (attr) {
    case VI_ATTR_TCPIP_ADDR: storeAttributeString(out, name.host); return VI_SUCCESS;
    case VI_ATTR_TCPIP_PORT:
      if (!has.port) return VI_ERROR_NSUP_ATTR;
      storeAttribute<ViUInt16>(out, name.port);
      return VI_SUCCESS;
    case VI_ATTR_TCPIP_DEVICE_NAME:
      if (!has.device) return VI_ERROR_NSUP_ATTR;
      storeAttributeString(out, name.device);
      return VI_SUCCESS;
    default: return VI_ERROR_NSUP_ATTR;
  }
}

std::string tcpipInstrName(const std::string& host, const std::string& device) {
  return expandedOrEmpty("TCPIP0::" + hostField(host) + "::" + device + "::INSTR");
}

std::string tcpipSocketName(const std::string& host, std::uint16_t port) {
  return expandedOrEmpty("TCPIP0::" + hostField(host) + "::" + std::to_string(port) + "::SOCKET");
}

}  // namespace benchfw::visa
