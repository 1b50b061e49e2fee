#include "transports/tcpip_name.h"

#include "core/attribute_value.h"

namespace benchfw::visa {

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

}  // namespace benchfw::visa
