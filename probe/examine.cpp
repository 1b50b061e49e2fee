#include "probe/examine.h"

#include <algorithm>
#include <cstdio>

#include "link/queries.h"
#include "link/status_check.h"

namespace benchfw::probe {
namespace {

using Clock = std::chrono::steady_clock;

// The step under way, for the failure's report.
class Steps {
 public:
  explicit Steps(const ExamineOptions& options) : deadline_(options.deadline) {}
  void begin(const char* step) { step_ = step; }
  const char* step() const { return step_; }
  // This step's bound: kAnswerBoundMs, or what is left before the
  // deadline (at least 1 ms: 0 would mean "do not wait at all", and a
  // reply already there would still be missed).
  ViUInt32 boundMs() const {
    if (!deadline_) return kAnswerBoundMs;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return static_cast<ViUInt32>(std::clamp<long long>(left, 1, kAnswerBoundMs));
  }

 private:
  std::optional<Clock::time_point> deadline_;
  const char* step_ = "parse";
};

std::string replyText(const ReplyBuffer& buffer, ViUInt32 length) {
  return std::string(buffer, length);
}

double stopBits(ViUInt16 stop) {
  switch (stop) {
    case VI_ASRL_STOP_ONE5: return 1.5;
    case VI_ASRL_STOP_TWO: return 2;
    default: return 1;
  }
}

// What a serial session runs its line at; the VISA defaults (8 data bits,
// no parity, one stop bit) for a setting the library does not report.
SerialLine serialLineOf(ViSession session) {
  SerialLine line;
  ViUInt16 dataBits = 8, parity = VI_ASRL_PAR_NONE, stop = VI_ASRL_STOP_ONE;
  (void)viGetAttribute(session, VI_ATTR_ASRL_BAUD, &line.baud);
  (void)viGetAttribute(session, VI_ATTR_ASRL_DATA_BITS, &dataBits);
  (void)viGetAttribute(session, VI_ATTR_ASRL_PARITY, &parity);
  (void)viGetAttribute(session, VI_ATTR_ASRL_STOP_BITS, &stop);
  line.bitsPerCharacter = 1 + dataBits + (parity == VI_ASRL_PAR_NONE ? 0 : 1) + stopBits(stop);
  return line;
}

void askInstrument(ViSession resourceManager, Examination& found, Steps& steps,
                   const ExamineOptions& options) {
  StatusCheck status;
  ViUInt16 interfaceNumber = 0;
  ViUInt16 interfaceType = 0;
  steps.begin("parse");
  status.check(
      viParseRsrc(resourceManager, found.resource.c_str(), &interfaceType, &interfaceNumber));
  found.interfaceType = interfaceType;

  // Exclusive, as the updater opens it: an instrument that another program
  // is updating is not asked anything in the middle of its dialogue.
  steps.begin("open");
  ViSession session = VI_NULL;
  const ViStatus opened =
      viOpen(resourceManager, found.resource.c_str(), VI_EXCLUSIVE_LOCK, steps.boundMs(), &session);
  // A session a failed open left is the manager's to close.
  status.check(opened);
  SessionCloser closer(session);
  if (interfaceType == VI_INTF_ASRL) found.serialLine = serialLineOf(session);

  ReplyBuffer reply;
  steps.begin("identity");
  status.check(viSetAttribute(session, VI_ATTR_TMO_VALUE, steps.boundMs()));
  const Clock::time_point asked = Clock::now();
  ViUInt32 length = queryIdentity(session, status, reply);
  found.roundTripMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  found.identity = replyText(reply, length);
  if (!options.askState) return;

  steps.begin("state");
  status.check(viSetAttribute(session, VI_ATTR_TMO_VALUE, steps.boundMs()));
  length = queryState(session, status, reply);
  found.stateReply = replyText(reply, length);
}

}  // namespace

std::string describeStatus(ViSession resourceManager, ViStatus status) {
  ViChar text[VI_FIND_BUFLEN] = {};
  if (viStatusDesc(resourceManager, status, text) >= VI_SUCCESS) {
    text[VI_FIND_BUFLEN - 1] = '\0';
    return text;
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "status 0x%08X", static_cast<unsigned>(status));
  return hex;
}

Examination examine(ViSession resourceManager, const std::string& resource,
                    const ExamineOptions& options) {
  Examination found;
  found.resource = resource;
  Steps steps(options);
  try {
    askInstrument(resourceManager, found, steps, options);
  } catch (ViStatus status) {
    found.failure = Failure{steps.step(), status, describeStatus(resourceManager, status)};
  }
  return found;
}

}  // namespace benchfw::probe
