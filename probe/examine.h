// Looking at one instrument without changing anything in it: open it, ask
// its identity and, when asked for, which application runs, and read what
// the session knows of the line. Every step is bounded.
#ifndef BENCHFW_PROBE_EXAMINE_H
#define BENCHFW_PROBE_EXAMINE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "visa.h"

namespace benchfw::probe {

// What the probe waits for an instrument: the open's wait for the lock and
// each query's reply. `list` holds the open and the identity query of each
// instrument together to it.
inline constexpr ViUInt32 kAnswerBoundMs = 2000;

// A serial line's settings, as the session runs them.
struct SerialLine {
  ViUInt32 baud = 0;
  double bitsPerCharacter = 0;  // start bit, data bits, parity bit, stop bits
};

// The step that failed and why. `status` is empty when the bound passed
// while the step was still under way.
struct Failure {
  std::string step;  // "parse", "open", "identity", "state", "bound"
  std::optional<ViStatus> status;
  std::string text;
};

struct Examination {
  std::string resource;
  std::optional<ViUInt16> interfaceType;  // VI_INTF_..., once the name parses
  std::optional<std::string> identity;    // the reply as read, line feed included
  std::optional<double> roundTripMs;      // of the identity query
  std::optional<std::string> stateReply;  // the same
  std::optional<SerialLine> serialLine;
  std::optional<Failure> failure;
};

struct ExamineOptions {
  bool askState = true;
  // When set, every step ends by then (the library's own connect bound
  // aside): `list` gives each instrument one bound for everything.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

Examination examine(ViSession resourceManager, const std::string& resource,
                    const ExamineOptions& options);

// The library's text for `status` ("VI_ERROR_TMO: ..."), or its number.
std::string describeStatus(ViSession resourceManager, ViStatus status);

}  // namespace benchfw::probe

#endif
