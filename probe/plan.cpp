#include "probe/plan.h"

#include <cstdio>

#include "driver/update_plan.h"

namespace benchfw::probe {
namespace {

// The updater's queries each time it opens the instrument: the status
// poll, the device clear, the error check after *CLS, *IDN? and its
// error check, the state query and its error check.
constexpr unsigned kRoundTripsPerOpening = 7;
// After each image: *OPC? and the error check.
constexpr unsigned kRoundTripsPerImage = 2;

// What a kind of link carries when nothing tells more, as the README's
// table of update times has them: a 100 Mbit/s LAN's TCP payload, USB at
// full speed (19 packets of 64 bytes a millisecond), and a GPIB bus at
// the slow end of what instruments take.
constexpr double kLanBytesPerSecond = 11.9e6;
constexpr double kUsbFullSpeedBytesPerSecond = 1.2e6;
constexpr double kGpibBytesPerSecond = 250e3;

}  // namespace

std::vector<PlanStep> updatePlan(bool mainRunning) {
  using Action = PlanStep::Action;
  std::vector<PlanStep> plan;
  if (mainRunning) {
    plan.push_back({Action::sendImage, kSubAppFirmware.app, &kSubAppFirmware});
    plan.push_back({Action::restart, kSubAppFirmware.app});
    plan.push_back({Action::wait, nullptr, nullptr, kSubRestartWaitMs});
  }
  plan.push_back({Action::sendImage, kMainAppFirmware.app, &kMainAppFirmware});
  plan.push_back({Action::restart, kMainAppFirmware.app});
  plan.push_back({Action::wait, nullptr, nullptr, kMainRestartWaitMs});
  plan.push_back({Action::check, kMainAppFirmware.app});
  return plan;
}

std::optional<TransferRate> transferRate(const Examination& found) {
  if (found.serialLine && found.serialLine->baud > 0 && found.serialLine->bitsPerCharacter > 0) {
    char basis[96];
    std::snprintf(basis, sizeof basis, "the line's %u baud, %g bits a character",
                  static_cast<unsigned>(found.serialLine->baud),
                  found.serialLine->bitsPerCharacter);
    return TransferRate{found.serialLine->baud / found.serialLine->bitsPerCharacter, false, basis};
  }
  if (!found.interfaceType) return std::nullopt;
  switch (*found.interfaceType) {
    case VI_INTF_TCPIP: return TransferRate{kLanBytesPerSecond, true, "assumed: a 100 Mbit/s LAN"};
    case VI_INTF_USB:
      return TransferRate{kUsbFullSpeedBytesPerSecond, true, "assumed: USB at full speed"};
    case VI_INTF_GPIB:
      return TransferRate{kGpibBytesPerSecond, true, "assumed: a GPIB bus at 250 kB/s"};
    default: return std::nullopt;
  }
}

DurationEstimate estimateDuration(const std::vector<PlanStep>& plan, const TransferRate& rate,
                                  double roundTripMs) {
  DurationEstimate estimate{0, 0, 0, 0, kRoundTripsPerOpening, roundTripMs, rate};
  for (const PlanStep& step : plan) {
    switch (step.action) {
      case PlanStep::Action::sendImage:
        estimate.transferBytes += downloadMessageBytes(*step.image);
        estimate.roundTrips += kRoundTripsPerImage;
        break;
      case PlanStep::Action::restart: estimate.roundTrips += kRoundTripsPerOpening; break;
      case PlanStep::Action::wait: estimate.waitMs += step.waitMs; break;
      case PlanStep::Action::check: break;
    }
  }
  estimate.transferSeconds = static_cast<double>(estimate.transferBytes) / rate.bytesPerSecond;
  estimate.seconds = estimate.waitMs / 1000.0 + estimate.transferSeconds +
                     estimate.roundTrips * roundTripMs / 1000.0;
  return estimate;
}

}  // namespace benchfw::probe
