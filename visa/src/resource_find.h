// viFindRsrc's two halves: the pattern language of resource expressions,
// and the resources this library can name on this machine.
#ifndef BENCHFW_VISA_RESOURCE_FIND_H
#define BENCHFW_VISA_RESOURCE_FIND_H

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "visa.h"

namespace benchfw::visa {

// A resource expression compiled: `?` any one character, `*` and `+` zero
// or more and one or more of what precedes them, `[list]` and `[^list]`
// (with ranges), `\` making the next character plain, `|` between whole
// alternatives, `(...)` grouping. It matches a whole name, ignoring case.
// An attribute expression in braces after the pattern is not supported.
class ResourcePattern {
 public:
  // Empty when `expr` is not a valid expression (VI_ERROR_INV_EXPR).
  static std::optional<ResourcePattern> compile(std::string_view expr);
  bool matches(const std::string& name) const;

 private:
  explicit ResourcePattern(std::regex re) : re_(std::move(re)) {}
  std::regex re_;
};

// What the library can name, expanded and without repeats, in this order:
// the serial ports the kernel has (ASRLn::INSTR for /dev/ttyS<n-1> with a
// UART behind it; ASRL/dev/ttyUSBn::INSTR and ASRL/dev/ttyACMn::INSTR),
// the USBTMC devices the USB bus reports (USB0::0xVVVV::0xPPPP::serial::INSTR),
// then every resource this process
// has a session open to (a network instrument, a pseudo-terminal).
// Nothing is looked for on the network.
std::vector<std::string> resourcesToFind();

}  // namespace benchfw::visa

#endif
