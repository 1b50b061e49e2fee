// The three phases of an update: the sub application's image while the main
// application runs, then the main application's image while the sub
// application runs, then the check that the main application is back.
#ifndef BENCHFW_DRIVER_UPDATE_PLAN_H
#define BENCHFW_DRIVER_UPDATE_PLAN_H

#include <cstdint>

#include "visa.h"

namespace benchfw {

// Time the instrument needs to go down after a restart command, before the
// next phase starts trying to reach it again.
inline constexpr std::uint32_t kSubRestartWaitMs = 5000;
inline constexpr std::uint32_t kMainRestartWaitMs = 10000;

// Returns 0 when the instrument ends up running the main application, 1
// when a phase finds the wrong one. A failing VISA status passes through.
int runUpdatePlan(ViSession resourceManager, const char* resource);

}  // namespace benchfw

#endif
