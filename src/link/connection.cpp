#include "link/connection.h"

#include <cstdio>

#include "link/clock.h"
#include "link/status_check.h"

namespace benchfw {
namespace {

// How long each loop keeps trying. kLinkTimeout is read as milliseconds here
// too: an instrument that has not come back from a restart within two
// minutes is not coming back, and waiting the 33 hours the same number means
// in seconds would only hide that.
constexpr std::int32_t kRetryWindowSeconds = kLinkTimeout / 1000;
constexpr std::uint32_t kRetryPauseMs = 1000;
// Bounds only the wait for the exclusive lock, not the connection itself.
constexpr ViUInt32 kOpenTimeoutMs = 100;
// Short, so that each poll of an instrument that is still starting up
// returns quickly and is retried.
constexpr ViUInt32 kPollTimeoutMs = 1000;

struct Attempt {
  ViStatus status;
  bool succeeded;
};

// Failures that no amount of waiting turns into success: each comes from
// something this run passes unchanged to every attempt (the resource
// string, the resource manager session, the access mode) or from how the
// machine is set up, which only a person changes. Retrying them would only
// hold a typo for two minutes before the same "VISA error". Everything else
// (an absent or restarting instrument, a refused or unreachable host, a
// busy or locked resource, a serial adapter not yet plugged in) is retried.
bool cannotHeal(ViStatus status) {
  switch (status) {
    case VI_ERROR_INV_RSRC_NAME:     // the resource string does not parse
    case VI_ERROR_INV_ACC_MODE:      // the library refuses the exclusive lock mode
    case VI_ERROR_INV_OBJECT:        // the resource manager (or the session) is not valid
    case VI_ERROR_NSUP_OPER:         // the library cannot do this for this kind of resource
    case VI_ERROR_LIBRARY_NFOUND:    // a driver library is not installed
    case VI_ERROR_INTF_NUM_NCONFIG:  // the interface board is not configured
    case VI_ERROR_INV_SETUP:         // the library's own configuration is refused
      return true;
    default: return false;
  }
}

// Runs `attempt` until it succeeds, fails in a way that cannot heal, or the
// window has passed, pausing after each other failure, and returns the last
// attempt's status. The time test comes before every attempt, so no attempt
// starts after the window; a successful attempt is never followed by a
// pause.
template <typename F>
ViStatus retryWithinWindow(F attempt) {
  const std::int32_t start = clockSeconds();
  ViStatus last = VI_ERROR_TMO;
  while (clockSeconds() - start < kRetryWindowSeconds) {
    const Attempt a = attempt();
    last = a.status;
    if (a.succeeded || cannotHeal(a.status)) break;
    sleepMilliseconds(kRetryPauseMs);
  }
  return last;
}

ViStatus openExclusive(ViSession resourceManager, ViSession& session, const char* resource) {
  const ViStatus status = retryWithinWindow([&] {
    const ViStatus s =
        viOpen(resourceManager, resource, VI_EXCLUSIVE_LOCK, kOpenTimeoutMs, &session);
    return Attempt{s, s == VI_SUCCESS && session != VI_NULL};
  });
  // A library that kept reporting success without a session has not opened
  // anything; going on would poll a null session for another two minutes.
  if (status == VI_SUCCESS && session == VI_NULL) return VI_ERROR_INV_OBJECT;
  return status;
}

ViStatus waitUntilAnswering(ViSession session) {
  ViUInt16 statusByte = 0;  // only the read's success matters
  return retryWithinWindow([&] {
    const ViStatus s = viReadSTB(session, &statusByte);
    return Attempt{s, s == VI_SUCCESS};
  });
}

}  // namespace

void openInstrument(ViSession resourceManager, ViSession& session, const char* resource) {
  StatusCheck status;
  std::fprintf(stderr, "Open Instrument(%s)\n", resource);
  status.check(openExclusive(resourceManager, session, resource));
  // Not checked: the poll below shows whether the instrument answers.
  (void)viSetAttribute(session, VI_ATTR_TMO_VALUE, kPollTimeoutMs);
  status.check(waitUntilAnswering(session));
  status.check(viSetAttribute(session, VI_ATTR_TMO_VALUE, static_cast<ViAttrState>(kLinkTimeout)));
}

}  // namespace benchfw
