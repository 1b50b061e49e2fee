// What `benchfw RESOURCE` would do now, and how long it would take: the
// update plan's steps (driver/update_plan.cpp) for the application that
// runs, from the same images and waits.
#ifndef BENCHFW_PROBE_PLAN_H
#define BENCHFW_PROBE_PLAN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/download.h"
#include "probe/examine.h"

namespace benchfw::probe {

struct PlanStep {
  enum class Action { sendImage, restart, wait, check };
  Action action;
  const char* app = nullptr;             // sendImage, restart, check
  const FirmwareImage* image = nullptr;  // sendImage
  std::uint32_t waitMs = 0;              // wait
};

// Main running: the sub image, the restart into sub and its wait, then
// the main image, the restart into main and its wait, then the check that
// main runs. Sub running: the second half only.
std::vector<PlanStep> updatePlan(bool mainRunning);

// How fast the images travel: the line's own rate (a serial line), or a
// stated assumption for the kind of link.
struct TransferRate {
  double bytesPerSecond;
  bool assumed;
  std::string basis;  // e.g. "115200 baud, 10 bits a character"
};

// Empty for a kind of link whose rate is neither known nor assumed.
std::optional<TransferRate> transferRate(const Examination& found);

struct DurationEstimate {
  double seconds;        // the whole, beyond the instrument's own time
  std::uint32_t waitMs;  // the plan's waits after its restarts
  std::uint64_t transferBytes;
  double transferSeconds;
  unsigned roundTrips;  // queries and their answers
  double roundTripMs;   // one, as measured by the identity query
  TransferRate rate;
};

// The instrument's own time to store each image and to restart is its own
// and is left out.
DurationEstimate estimateDuration(const std::vector<PlanStep>& plan, const TransferRate& rate,
                                  double roundTripMs);

}  // namespace benchfw::probe

#endif
