// The library's configuration file as anyone with write access to it may
// leave it: any bytes, any length. A file is either taken whole, with every
// alias standing for a resource name that parses and every serial section
// naming a device, or refused with the line that is wrong.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config_file.h"
#include "core/resource_name.h"

using namespace benchfw::visa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Configuration config;
  ConfigurationError error;
  if (!parseConfiguration(text, &config, &error)) {
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (error.message.empty() || error.line > lines) std::abort();
    if (!config.aliases.empty() || !config.serialLines.empty()) std::abort();  // nothing half-read
    return 0;
  }
  for (const Alias& alias : config.aliases) {
    ResourceName name;
    if (alias.name.empty() || parseResourceName(alias.resource.c_str(), &name) != VI_SUCCESS ||
        name.expanded != alias.expanded) {
      std::abort();
    }
  }
  for (const SerialDefaults& line : config.serialLines) {
    if (line.device.empty() || line.device.front() != '/') std::abort();
    if (line.dataBits && (*line.dataBits < 5 || *line.dataBits > 8)) std::abort();
  }
  return 0;
}
