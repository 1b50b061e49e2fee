// The instrument's command headers. Headers match in any case, in their
// short or long form (SYST or SYSTEM, SYSTem in SCPI notation), with or
// without the leading colon; optional nodes may be left out
// (":SYST:ERR?" and ":SYSTEM:ERROR:NEXT?" are the same query). Every header
// is taken from the root: a header after ";" does not continue the previous
// one's path, so "*IDN?;:SYST:ERR?" and ":SYST:ERR?;:SYST:ERR?" work, but
// ":SYST:ERR?;ERR?" does not.
#ifndef BENCHFW_SIM_CORE_COMMANDS_H
#define BENCHFW_SIM_CORE_COMMANDS_H

#include <optional>
#include <string_view>

namespace benchfw::sim {

// The commands this instrument knows; queries and commands are distinct.
enum class CommandId {
  cls,         // *CLS
  rst,         // *RST (nothing to reset beyond what *CLS clears)
  wai,         // *WAI (every command completes before the next one)
  idnQuery,    // *IDN?
  stbQuery,    // *STB?
  opcQuery,    // *OPC?
  errorQuery,  // :SYSTem:ERRor[:NEXT]?
  mainQuery,   // :DIAGnostic:HARDware:HOST:FIRMware:MAIN?
  updateMain,  // :DIAGnostic:HARDware:HOST:FIRMware:UPDate:MAIN <block>
  updateSub,   // :DIAGnostic:HARDware:HOST:FIRMware:UPDate:SUB <block>
  rebootMain,  // :DIAGnostic:HARDware:HOST:REBoot:MAIN
  rebootSub,   // :DIAGnostic:HARDware:HOST:REBoot:SUB
};

std::optional<CommandId> resolveHeader(std::string_view header);

bool isQuery(CommandId id);

// The header in the form the updater sends it, e.g. ":SYST:ERR?".
const char* canonicalHeader(CommandId id);

}  // namespace benchfw::sim

#endif
