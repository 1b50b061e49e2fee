// The probe's verdict on one instrument (could `benchfw RESOURCE` update it
// now, and if not, why), and the report of it and of a list, as text for a
// technician and as JSON for scripts. The JSON fields are documented in
// docs/man/benchfw-probe.1 and the README, and stay as they are.
#ifndef BENCHFW_PROBE_REPORT_H
#define BENCHFW_PROBE_REPORT_H

#include <optional>
#include <string>
#include <vector>

#include "probe/examine.h"
#include "probe/plan.h"

namespace benchfw::probe {

// Whether this build carries placeholder images, as benchfw's entry point
// decides it (driver/main.cpp).
#ifdef BENCHFW_REHEARSAL
inline constexpr bool kRehearsalBuild = true;
#else
inline constexpr bool kRehearsalBuild = false;
#endif

enum class Application { main, sub, unknown };

// From the state reply as the updater reads it: exactly "1\n" is the main
// application, exactly "0\n" the sub one, anything else unknown (which the
// updater takes for the sub application).
Application applicationOf(const std::string& stateReply);

struct Report {
  Examination found;
  bool rehearsalBuild = false;
  std::optional<Application> application;
  std::optional<std::vector<PlanStep>> plan;  // what benchfw would run now
  std::optional<DurationEstimate> duration;
  std::vector<std::string> reasons;  // none: benchfw could update it now
};

Report judge(Examination found, bool rehearsalBuild);

std::string reportText(const Report& report);
std::string reportJson(const Report& report);

struct Listing {
  std::string expression;
  ViUInt32 boundMs;
  std::vector<Examination> rows;
};

std::string listingText(const Listing& listing);
std::string listingJson(const Listing& listing);

}  // namespace benchfw::probe

#endif
