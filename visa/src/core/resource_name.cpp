// Resource strings, as instruments and scripts write them:
//   TCPIP[board]::host::port::SOCKET                raw SCPI socket
//   TCPIP[board]::host[::device][::INSTR]           VXI-11 ("inst0" by default)
//   TCPIP[board]::host::hislipN[,port][::INSTR]     HiSLIP
//   ASRL[board][::INSTR], ASRL/dev/...[::INSTR]      a serial line
//   USB[board]::vendor::product::serial[::interface][::INSTR]   USBTMC
// and the classes of the other interfaces (GPIB, VXI, GPIB-VXI, ASRL, USB,
// PXI), each checked against its grammar in the tables below. Keywords are
// case-insensitive. The host is a name, a dotted-quad IPv4 address, or an
// IPv6 literal, bracketed or plain; a plain one contains "::" itself, so
// the host may span several "::"-separated fields.
//
// A name that breaks the grammar is VI_ERROR_INV_RSRC_NAME; a well-formed
// name of a class no transport serves parses (Kind::otherInterface) and is
// refused later as not supported.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/resource_name.h"
#include "wire/hislip.h"

namespace benchfw::visa {
namespace {

// VISA hands resource names back in buffers of 256 bytes (VI_FIND_BUFLEN,
// VI_ATTR_RSRC_NAME): a longer name could never be reported whole.
constexpr std::size_t kMaxResourceName = 255;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// A decimal number of at most five digits, no larger than `max`.
bool decimalUpTo(std::string_view s, unsigned long max) {
  return allDigits(s) && s.size() <= 5 && std::stoul(std::string(s)) <= max;
}

// A TCP port, 1 to 65535 in decimal.
bool tcpPort(std::string_view s, std::uint16_t* port) {
  if (!decimalUpTo(s, 65535)) return false;
  *port = static_cast<std::uint16_t>(std::stoul(std::string(s)));
  return *port != 0;
}

// Splits at "::", except inside brackets (an IPv6 literal, or a gateway's
// device name such as "usb0[2391::1031::MY123::0]").
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool inBrackets = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') inBrackets = true;
    if (text[i] == ']') inBrackets = false;
    if (!inBrackets && text[i] == ':' && i + 1 < text.size() && text[i + 1] == ':') {
      fields.push_back(text.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  fields.push_back(text.substr(start));
  return fields;
}

// ---- hosts ----------------------------------------------------------------

bool isIpv4DottedQuad(std::string_view text) {
  in_addr parsed{};
  return inet_pton(AF_INET, std::string(text).c_str(), &parsed) == 1;
}

bool isIpv6Literal(std::string_view text) {
  std::string address(text.substr(0, text.find('%')));  // a zone may follow
  if (address.size() == text.size() - 1) return false;  // "%" with no zone
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Dot-separated labels of letters, digits, '-' and '_' (a final dot
// allowed). A name that reads as a number is not a host name: its last
// label is digits only ("127.1", "2130706433"), or the C library's
// inet_aton would take it for an address in one of its legacy forms
// ("0x7f000001", "0x7f.0x1"). Such a name would open an address its writer
// never meant; only a dotted quad is an IPv4 address here.
bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view name = text.back() == '.' ? text.substr(0, text.size() - 1) : text;
  std::string_view lastLabel;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t dot = std::min(name.find('.', start), name.size());
    std::string_view label = name.substr(start, dot - start);
    bool ok =
        !label.empty() && label.size() <= 63 && std::all_of(label.begin(), label.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        });
    if (!ok) return false;
    lastLabel = label;
    start = dot + 1;
  }
  in_addr legacy{};
  return !allDigits(lastLabel) && inet_aton(std::string(text).c_str(), &legacy) == 0;
}

// The host fields joined back together; empty when they form no host.
std::string hostFrom(const std::vector<std::string_view>& fields, std::size_t first,
                     std::size_t last) {
  if (first >= last) return {};
  if (last - first == 1) {
    std::string_view f = fields[first];
    if (f.size() > 2 && f.front() == '[' && f.back() == ']') {
      f = f.substr(1, f.size() - 2);
      return isIpv6Literal(f) ? std::string(f) : std::string();
    }
    if (isIpv4DottedQuad(f) || isHostName(f) || isIpv6Literal(f)) return std::string(f);
    return {};
  }
  std::string joined(fields[first]);
  for (std::size_t i = first + 1; i < last; ++i) joined.append("::").append(fields[i]);
  return isIpv6Literal(joined) ? joined : std::string();
}

// The host as a field of a name: an IPv6 literal in brackets, so that its
// colons cannot be read as field separators.
std::string hostField(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// A LAN device name: printable, no blanks; brackets balanced, and a colon
// only inside them ("gpib0,7", "usb0[2391::1031::MY123::0]").
bool isDeviceName(std::string_view f) {
  int depth = 0;
  for (char c : f) {
    if (!std::isgraph(static_cast<unsigned char>(c))) return false;
    if (c == '[') ++depth;
    if (c == ']' && --depth < 0) return false;
    if (c == ':' && depth == 0) return false;
  }
  return !f.empty() && depth == 0;
}

// "TCPIP", "TCPIP0", "gpib3": the interface keyword and its board number,
// which has to fit VI_ATTR_INTF_NUM and viParseRsrc's 16 bits.
bool splitInterface(std::string_view field, std::string_view keyword, unsigned* board) {
  if (!startsWithIgnoreCase(field, keyword)) return false;
  std::string_view digits = field.substr(keyword.size());
  if (digits.empty()) {
    *board = 0;
    return true;
  }
  if (!decimalUpTo(digits, 0xFFFF)) return false;
  *board = static_cast<unsigned>(std::stoul(std::string(digits)));
  return true;
}

ViStatus parseSocket(const std::vector<std::string_view>& f, ResourceName* out) {
  // f: interface, host..., port, SOCKET
  std::string_view port = f[f.size() - 2];
  std::string host = hostFrom(f, 1, f.size() - 2);
  if (host.empty() || !tcpPort(port, &out->port)) return VI_ERROR_INV_RSRC_NAME;
  out->kind = ResourceName::Kind::socket;
  out->host = std::move(host);
  out->resourceClass = "SOCKET";
  out->expanded = "TCPIP" + std::to_string(out->board) + "::" + hostField(out->host) +
                  "::" + std::to_string(out->port) + "::SOCKET";
  return VI_SUCCESS;
}

ViStatus parseInstr(const std::vector<std::string_view>& f, ResourceName* out) {
  // f: interface, host..., [device], [INSTR]
  std::size_t end = f.size();
  if (equalsIgnoreCase(f[end - 1], "INSTR")) --end;
  std::string host = hostFrom(f, 1, end);  // every field is the host
  std::string_view device = "inst0";
  if (host.empty() && end > 2) {
    host = hostFrom(f, 1, end - 1);
    device = f[end - 1];
  }
  if (host.empty() || !isDeviceName(device)) return VI_ERROR_INV_RSRC_NAME;
  out->kind = startsWithIgnoreCase(device, "hislip") ? ResourceName::Kind::hislip
                                                     : ResourceName::Kind::vxi11;
  if (out->kind == ResourceName::Kind::hislip) {
    // "hislip0,4881": the port the instrument serves HiSLIP on, when not 4880.
    const auto comma = device.find(',');
    out->port = wire::hislip::kDefaultPort;
    if (comma != std::string_view::npos && !tcpPort(device.substr(comma + 1), &out->port))
      return VI_ERROR_INV_RSRC_NAME;
  }
  out->host = std::move(host);
  out->device = std::string(device);
  out->resourceClass = "INSTR";
  out->expanded = "TCPIP" + std::to_string(out->board) + "::" + hostField(out->host) +
                  "::" + out->device + "::INSTR";
  return VI_SUCCESS;
}

using Fields = std::vector<std::string_view>;

ViStatus parseTcpip(const Fields& f, ResourceName* out) {
  if (f.size() >= 4 && equalsIgnoreCase(f.back(), "SOCKET")) return parseSocket(f, out);
  if (f.size() >= 2 && !equalsIgnoreCase(f.back(), "SOCKET")) return parseInstr(f, out);
  return VI_ERROR_INV_RSRC_NAME;
}

// ---- the other interfaces' grammar -------------------------------------------

bool gpibAddress(std::string_view s) { return decimalUpTo(s, 30); }
bool vxiAddress(std::string_view s) { return decimalUpTo(s, 255); }
bool decimal(std::string_view s) { return decimalUpTo(s, 65535); }
bool usbInterface(std::string_view s) { return decimalUpTo(s, 255); }

// A 16-bit vendor or product id, hexadecimal with 0x or decimal.
bool usbId(std::string_view s) {
  if (startsWithIgnoreCase(s, "0x")) {
    std::string_view hex = s.substr(2);
    return !hex.empty() && hex.size() <= 4 && std::all_of(hex.begin(), hex.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c));
    });
  }
  return decimal(s);
}

std::uint16_t usbIdValue(std::string_view s) {
  const bool hex = startsWithIgnoreCase(s, "0x");
  return static_cast<std::uint16_t>(
      std::stoul(std::string(s.substr(hex ? 2 : 0)), nullptr, hex ? 16 : 10));
}

// vendor::product::serial[::interface]
void keepUsbInstr(const std::string_view* f, std::size_t count, ResourceName* out) {
  out->usbVendor = usbIdValue(f[0]);
  out->usbProduct = usbIdValue(f[1]);
  out->usbSerial = std::string(f[2]);
  out->usbInterface = count > 3 ? static_cast<int>(std::stoul(std::string(f[3]))) : -1;
}

bool usbSerial(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isgraph(static_cast<unsigned char>(c)) && c != '[' && c != ']';
  });
}

// "2-12" or "2-12.1": PCI bus, device and optionally function.
bool pxiBusDevice(std::string_view s) {
  std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view device = s.substr(dash + 1);
  std::size_t dot = device.find('.');
  if (dot != std::string_view::npos && !decimal(device.substr(dot + 1))) return false;
  return decimal(s.substr(0, dash)) && decimal(device.substr(0, dot));
}

bool keywordNumber(std::string_view s, std::string_view keyword) {
  return startsWithIgnoreCase(s, keyword) && decimal(s.substr(keyword.size()));
}
bool pxiChassis(std::string_view s) { return keywordNumber(s, "CHASSIS"); }
bool pxiSlot(std::string_view s) { return keywordNumber(s, "SLOT"); }
bool pxiFunction(std::string_view s) { return keywordNumber(s, "FUNC"); }

struct FieldRule {
  bool (*check)(std::string_view);
  bool optional;  // optional fields come last and may be left out
};

// One resource class of an interface: the address fields between the
// interface keyword (with its board) and the class keyword. A transport
// that comes to serve a class gives its row a Kind of its own.
struct ClassForm {
  std::string_view resourceClass;
  bool classOptional;               // the class keyword may be left out (INSTR)
  std::array<FieldRule, 4> fields;  // those in use first; the rest have no check
  ResourceName::Kind kind;
  // A served class keeps its checked fields (the address fields, in order).
  void (*keep)(const std::string_view* fields, std::size_t count, ResourceName* out) = nullptr;
};

constexpr auto kOther = ResourceName::Kind::otherInterface;
constexpr FieldRule kGpibPrimary{gpibAddress, false};
constexpr FieldRule kGpibSecondary{gpibAddress, true};
constexpr FieldRule kVxiAddress{vxiAddress, false};
constexpr FieldRule kVxiAddressOptional{vxiAddress, true};
constexpr FieldRule kUsbId{usbId, false};
constexpr FieldRule kUsbSerial{usbSerial, false};
constexpr FieldRule kUsbInterface{usbInterface, true};

constexpr ClassForm kGpibClasses[] = {
    {"INSTR", true, {kGpibPrimary, kGpibSecondary}, ResourceName::Kind::gpib},
    {"INTFC", false, {}, kOther},
    {"SERVANT", false, {}, kOther},
};
constexpr ClassForm kGpibVxiClasses[] = {
    {"INSTR", true, {kVxiAddress}, kOther},
    {"MEMACC", false, {}, kOther},
    {"BACKPLANE", false, {kVxiAddressOptional}, kOther},
};
constexpr ClassForm kVxiClasses[] = {
    {"INSTR", true, {kVxiAddress}, kOther},
    {"MEMACC", false, {}, kOther},
    {"BACKPLANE", false, {kVxiAddressOptional}, kOther},
    {"SERVANT", false, {}, kOther},
};
constexpr ClassForm kAsrlClasses[] = {
    {"INSTR", true, {}, ResourceName::Kind::serial},
};
constexpr ClassForm kUsbClasses[] = {
    {"INSTR",
     true,
     {kUsbId, kUsbId, kUsbSerial, kUsbInterface},
     ResourceName::Kind::usbtmc,
     keepUsbInstr},
    {"RAW", false, {kUsbId, kUsbId, kUsbSerial, kUsbInterface}, kOther},
};
constexpr ClassForm kPxiClasses[] = {
    {"INSTR", true, {{{decimal, false}, {decimal, true}}}, kOther},  // device[::function]
    {"INSTR", true, {{{pxiBusDevice, false}}}, kOther},
    {"INSTR", true, {{{pxiChassis, false}, {pxiSlot, false}, {pxiFunction, true}}}, kOther},
    {"MEMACC", false, {}, kOther},
    {"BACKPLANE", false, {{{decimal, false}}}, kOther},
};

bool fieldsMatch(const std::array<FieldRule, 4>& rules, const std::string_view* fields,
                 std::size_t count) {
  std::size_t i = 0;
  for (; i < rules.size() && rules[i].check; ++i) {
    if (i < count ? !rules[i].check(fields[i]) : !rules[i].optional) return false;
  }
  return count <= i;
}

// The fields after the interface keyword against each of its classes.
ViStatus parseClass(std::span<const ClassForm> classes, const Fields& f, ResourceName* out) {
  for (const ClassForm& form : classes) {
    std::size_t count = f.size() - 1;
    if (count > 0 && equalsIgnoreCase(f.back(), form.resourceClass)) {
      --count;
    } else if (!form.classOptional) {
      continue;
    }
    if (!fieldsMatch(form.fields, f.data() + 1, count)) continue;
    out->kind = form.kind;
    out->resourceClass = std::string(form.resourceClass);
    std::string& expanded =
        out->expanded;  // the interface and board come first (parseResourceName)
    for (std::size_t i = 1; i <= count; ++i) expanded.append("::").append(f[i]);
    expanded.append("::").append(form.resourceClass);
    if (form.keep) form.keep(f.data() + 1, count, out);
    return VI_SUCCESS;
  }
  return VI_ERROR_INV_RSRC_NAME;
}

// ASRL ports by number, as on the PC they come from: ASRL1 is the first
// port (/dev/ttyS0 here, COM1 there).
void numberedSerialPort(ResourceName* out) {
  if (out->board > 0) out->serialDevice = "/dev/ttyS" + std::to_string(out->board - 1);
}

// "ASRL/dev/ttyUSB0": a port named by its device's absolute path (which is
// case-sensitive, unlike the keyword), in place of the board number.
bool splitSerialPath(std::string_view field, std::string_view keyword, ResourceName* out) {
  if (!startsWithIgnoreCase(field, keyword)) return false;
  std::string_view path = field.substr(keyword.size());
  bool printable = std::all_of(path.begin(), path.end(),
                               [](char c) { return std::isgraph(static_cast<unsigned char>(c)); });
  if (path.size() < 2 || path.front() != '/' || !printable) return false;
  out->serialDevice = std::string(path);
  return true;
}

// GPIB[board]::primary[::secondary][::INSTR]: the classes' grammar, then
// the addresses of an INSTR resource.
ViStatus parseGpib(const Fields& f, ResourceName* out) {
  if (ViStatus st = parseClass(kGpibClasses, f, out); st != VI_SUCCESS) return st;
  if (out->kind == ResourceName::Kind::gpib) {
    out->primaryAddress = static_cast<unsigned>(std::stoul(std::string(f[1])));
    if (f.size() > 2 && !equalsIgnoreCase(f[2], "INSTR")) {
      out->secondaryAddress = static_cast<unsigned>(std::stoul(std::string(f[2])));
    }
  }
  return VI_SUCCESS;
}

// One row per interface keyword (its board number follows it): a new
// interface is a row, with a parser of its own or its classes' fields.
struct Interface {
  std::string_view keyword;
  ViUInt16 interfaceType;                                      // VI_INTF_*
  ViStatus (*parse)(const Fields& fields, ResourceName* out);  // null: by `classes`
  std::span<const ClassForm> classes;
  // Where the board number may also be a device path (ASRL), what makes
  // the port's device from the number.
  void (*numberedPort)(ResourceName* out) = nullptr;
};
constexpr Interface kInterfaces[] = {
    {"TCPIP", VI_INTF_TCPIP, parseTcpip, {}},
    {"GPIB-VXI", VI_INTF_GPIB_VXI, nullptr, kGpibVxiClasses},
    {"GPIB", VI_INTF_GPIB, parseGpib, {}},
    {"VXI", VI_INTF_VXI, nullptr, kVxiClasses},
    {"USB", VI_INTF_USB, nullptr, kUsbClasses},
    {"ASRL", VI_INTF_ASRL, nullptr, kAsrlClasses, numberedSerialPort},
    {"PXI", VI_INTF_PXI, nullptr, kPxiClasses},
};

}  // namespace

ViStatus parseResourceName(const char* text, ResourceName* out) {
  if (!text || !out || strnlen(text, kMaxResourceName + 1) > kMaxResourceName) {
    return VI_ERROR_INV_RSRC_NAME;
  }
  ResourceName parsed;
  parsed.canonical = text;
  const Fields f = splitFields(parsed.canonical);
  for (const Interface& interface : kInterfaces) {
    const bool byPath = interface.numberedPort && splitSerialPath(f[0], interface.keyword, &parsed);
    if (!byPath && !splitInterface(f[0], interface.keyword, &parsed.board)) continue;
    if (!byPath && interface.numberedPort) interface.numberedPort(&parsed);
    parsed.interfaceType = interface.interfaceType;
    // The keyword in capitals, then the board or the device path.
    parsed.expanded = std::string(interface.keyword) +
                      (byPath ? parsed.serialDevice : std::to_string(parsed.board));
    const ViStatus st =
        interface.parse ? interface.parse(f, &parsed) : parseClass(interface.classes, f, &parsed);
    if (st != VI_SUCCESS) return st;
    // Written out in full it must still fit the same buffers (viParseRsrcEx, viFindRsrc).
    if (parsed.expanded.size() > kMaxResourceName) return VI_ERROR_INV_RSRC_NAME;
    *out = std::move(parsed);
    return VI_SUCCESS;
  }
  return VI_ERROR_INV_RSRC_NAME;
}

std::string hislipSubAddress(const ResourceName& name) {
  return name.device.substr(0, name.device.find(','));
}

std::string lowerCase(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace benchfw::visa
