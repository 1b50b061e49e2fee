// Resource strings, parsed. What every name has comes first; each
// interface's own fields follow in a group of their own, filled only for
// that interface (resource_name.cpp: one parser per interface keyword).
#ifndef BENCHFW_VISA_RESOURCE_NAME_H
#define BENCHFW_VISA_RESOURCE_NAME_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "visa.h"

namespace benchfw::visa {

struct ResourceName {
  enum class Kind { socket, vxi11, hislip, gpib, usbtmc, serial, otherInterface };
  Kind kind = Kind::otherInterface;
  unsigned board = 0;
  std::string canonical;  // the name as given, for VI_ATTR_RSRC_NAME and lock keys
  // What viParseRsrc and viParseRsrcEx report, and the same for every
  // interface: its VI_INTF_* number, the class ("INSTR", "SOCKET",
  // "INTFC"...), and the name written out in full, with the board number,
  // the defaults and the class ("tcpip::host" is "TCPIP0::host::inst0::INSTR").
  ViUInt16 interfaceType = 0;
  std::string resourceClass;
  std::string expanded;

  // TCPIP: raw socket, VXI-11 and HiSLIP.
  std::string host;        // without brackets for an IPv6 literal
  std::uint16_t port = 0;  // socket resources
  std::string device;      // VXI-11 logical device name, "inst0" by default

  // ASRL: the terminal device, as named ("ASRL/dev/ttyUSB0") or numbered
  // (ASRLn is /dev/ttyS<n-1>; empty for ASRL0, which names no port).
  std::string serialDevice;
  // GPIB INSTR: the device's addresses on the bus, 0 to 30 each.
  unsigned primaryAddress = 0;
  std::optional<unsigned> secondaryAddress;

  // USB INSTR (USBTMC).
  std::uint16_t usbVendor = 0;
  std::uint16_t usbProduct = 0;
  std::string usbSerial;  // as the device reports it (case-sensitive)
  int usbInterface = -1;  // -1: the first USBTMC interface
};

// Parses a resource string; VI_ERROR_INV_RSRC_NAME when it does not parse.
ViStatus parseResourceName(const char* text, ResourceName* out);

// A HiSLIP device name without its ",port" ("hislip0,4881" -> "hislip0"):
// the sub-address a session asks for when it opens.
std::string hislipSubAddress(const ResourceName& name);

// `text` in lower case, for the parts of names that are case-insensitive
// (keywords, host names) when they become keys.
std::string lowerCase(std::string_view text);

}  // namespace benchfw::visa

#endif
