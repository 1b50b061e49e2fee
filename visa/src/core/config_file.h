// The library's own configuration: one system-wide file that gives
// resource names aliases and serial lines their settings, as a VISA
// installation's configuration does. The library reads it and nothing
// else: no environment variable, no file of the program's choosing.
//
// The format (docs/visa/configuration.md):
//
//   # a comment, on a line of its own
//   [aliases]
//   bench7 = TCPIP0::10.0.0.7::hislip0::INSTR
//
//   [ASRL/dev/ttyUSB0::INSTR]     (or ASRL1::INSTR, or /dev/ttyUSB0)
//   baud = 115200
//   data_bits = 8
//   parity = none                 (odd, even, mark, space)
//   stop_bits = 1                 (2)
//   flow_control = none           (xon_xoff, rts_cts, or both: rts_cts,xon_xoff)
//   end_in = termchar             (none, last_bit)
//   end_out = none                (termchar)
//
// A file that breaks any rule is refused whole: nothing of it is used.
#ifndef BENCHFW_VISA_CONFIG_FILE_H
#define BENCHFW_VISA_CONFIG_FILE_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "visa.h"

namespace benchfw::visa {

class ResourcePattern;
class Transport;

// Where the installed library looks.
inline constexpr const char* kConfigurationFile = "/etc/benchfw/visa.conf";
// A configuration is a few dozen lines; anything far bigger is not one.
inline constexpr std::size_t kMaxConfigurationBytes = 64 * 1024;
inline constexpr std::size_t kMaxLineBytes = 1024;
// The longest resource name VISA can hand back (its buffers are 256 bytes).
inline constexpr std::size_t kMaxResourceNameBytes = 255;

// A serial line's settings as a session's defaults; what is not given
// stays at VISA's default.
struct SerialDefaults {
  std::string device;  // the terminal's path, as the section named it
  std::optional<ViUInt32> baud;
  std::optional<ViUInt16> dataBits;
  std::optional<ViUInt16> parity;
  std::optional<ViUInt16> stopBits;
  std::optional<ViUInt16> flow;
  std::optional<ViUInt16> endIn;
  std::optional<ViUInt16> endOut;
};

struct Alias {
  std::string name;      // as written; matched ignoring case
  std::string resource;  // as written
  std::string expanded;  // the resource written out in full (viParseRsrcEx's form)
};

struct Configuration {
  std::vector<Alias> aliases;
  std::vector<SerialDefaults> serialLines;
};

// Why a file was refused: the line (1-based; 0 for the file as a whole)
// and what is wrong with it, in words.
struct ConfigurationError {
  std::size_t line = 0;
  std::string message;
};

// Parses a whole file's text; false, with `error`, at the first rule broken.
bool parseConfiguration(std::string_view text, Configuration* out, ConfigurationError* error);

// Reads the configuration file anew (viOpenDefaultRM). No file is an empty
// configuration. A file that cannot be read or is refused keeps nothing
// and gives VI_ERROR_INV_SETUP; the reason goes to standard error once
// ("benchfw VISA: /etc/benchfw/visa.conf:12: ...").
ViStatus loadConfiguration();

// The resource an alias stands for; `name` itself when it is no alias (or
// null). Aliases are names of their own: they never resolve to another alias.
std::string resolveAlias(const char* name);
// The alias of a resource given written out in full, or "" when it has none.
std::string aliasOf(const std::string& expanded);
// `found` with the configured aliases' resources added (those not already
// there), for viFindRsrc; and whether one of `expanded`'s aliases matches.
std::vector<std::string> withAliasedResources(std::vector<std::string> found);
bool anAliasMatches(const ResourcePattern& pattern, const std::string& expanded);

// Puts a serial line's configured settings on its new transport, the
// session's defaults from then on. A setting the port does not take fails
// the open with VI_ERROR_INV_SETUP, and the reason goes to standard error once.
ViStatus applySerialDefaults(const std::string& device, Transport& transport);

}  // namespace benchfw::visa

#endif
