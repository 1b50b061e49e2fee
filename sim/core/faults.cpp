/*
 * Each hook takes the mutex, reads the constant Faults and updates the counters or fired flags,
 * then returns what this event should suffer. The counters differ in scope: error queries and
 * resetAfter runs count over the whole run, queriesThisLife_ starts again at each
 * instrumentStarted(), and the USB counters count every response and OUT transfer. One-shot faults
 * pair a getter with a marker: the point keeps being returned until the caller reports that the
 * fault fired.
 */
#include "sim/core/faults.h"

#include <algorithm>

#include "sim/core/dialogue_log.h"

namespace benchfw::sim {

std::string heldBackText(std::string_view what, const ResponseFault& fault) {
  return "response to " + std::string(what) + " held back " +
         (fault.never ? std::string("for ever") : DialogueLog::seconds(fault.delay)) + " (fault)";
}

// Every error query is counted here before any replacement, so errorAt numbers stay aligned; an
// errorAt entry wins over a replies entry for the same query.
ResponseFault FaultInjector::response(CommandId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ResponseFault fault;
  if (id == CommandId::errorQuery) {
    const auto at = faults_.errorAt.find(++errorQueries_);
    if (at != faults_.errorAt.end()) fault.text = at->second.toReply();
  }
  if (!fault.text) {
    const auto replaced = faults_.replies.find(id);
    if (replaced != faults_.replies.end()) fault.text = replaced->second;
  }
  // The *OPC? delay is set first; delayLocked() can then only lengthen it, never shorten it.
  if (id == CommandId::opcQuery) {
    fault.delay = faults_.opcDelay;
    fault.never = faults_.opcNever;
  }
  delayLocked(id, fault);
  fault.unterminated = faults_.unterminated.count(id) > 0;
  return fault;
}

ResponseFault FaultInjector::serialPoll() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResponseFault fault;
  // The poll counts in the *STB? counter, so nth counts polls and *STB? queries together.
  delayLocked(CommandId::stbQuery, fault);
  return fault;
}

void FaultInjector::delayLocked(CommandId id, ResponseFault& fault) {
  const auto delayed = faults_.delayedReplies.find(id);
  if (delayed == faults_.delayedReplies.end()) return;
  // Counts only ids named in delayedReplies, and fires only when the count equals nth: with nth 2,
  // the second query of a life is delayed and the first and third are not.
  if (++queriesThisLife_[id] != delayed->second.nth) return;
  fault.delay = std::max(fault.delay, delayed->second.delay);
  fault.never = fault.never || delayed->second.never;
}

void FaultInjector::instrumentStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  queriesThisLife_.clear();
}

bool FaultInjector::resetDueAfter(CommandId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto due = faults_.resetAfter.find(id);
  // Every run is counted, even with no resetAfter entry; the reset is due only on the exact nth
  // run.
  const std::uint64_t run = ++runs_[id];
  return due != faults_.resetAfter.end() && due->second == run;
}

// Reads only the constant faults_, so it takes no lock.
bool FaultInjector::restartIgnored(App app) const {
  return app == App::main ? faults_.ignoreRestartIntoMain : faults_.ignoreRestartIntoSub;
}

std::size_t FaultInjector::writeTaken(std::size_t offered) const {
  if (!faults_.shortWrite) return offered;
  // Takes the larger half: 5 offered gives 5 - 2 = 3, and 1 offered gives 1.
  if (faults_.shortWrite->half) return offered - offered / 2;
  // With most set to 0, nothing is taken.
  return std::min<std::size_t>(offered, faults_.shortWrite->most);
}

std::optional<std::uint64_t> FaultInjector::downloadDropPoint(App app) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing when the fault has fired, is unset, or names the other application.
  if (dropFired_ || !faults_.dropDownloadAfter || (faults_.dropApp && *faults_.dropApp != app))
    return std::nullopt;
  return faults_.dropDownloadAfter;
}

void FaultInjector::downloadDropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  dropFired_ = true;
}

std::optional<std::uint64_t> FaultInjector::resetBytePoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (resetBytesFired_) return std::nullopt;
  return faults_.resetAfterBytes;
}

void FaultInjector::resetBytesFired() {
  std::lock_guard<std::mutex> lock(mutex_);
  resetBytesFired_ = true;
}

UsbResponseFault FaultInjector::usbResponse() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unset optional never equals n, so each USB fault strikes at most once, on its numbered
  // response.
  const std::uint64_t n = ++usbResponses_;
  const UsbFaults& usb = faults_.usb;
  UsbResponseFault fault;
  if (usb.lateResponse == n) fault.delay = usb.lateBy;
  fault.wrongTag = usb.wrongTag == n;
  fault.shortHeader = usb.shortHeader == n;
  fault.stall = usb.stallBulkIn == n;
  return fault;
}

FaultInjector::UsbOutFault FaultInjector::usbOutTransfer() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t n = ++usbOutTransfers_;
  UsbOutFault fault;
  fault.stall = faults_.usb.stallBulkOut == n;
  if (faults_.usb.holdOffBulkOut == n) fault.holdOff = faults_.usb.holdOffFor;
  return fault;
}

std::optional<std::uint64_t> FaultInjector::usbVanishPoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (usbVanishFired_) return std::nullopt;
  return faults_.usb.vanishAfterBytes;
}

void FaultInjector::usbVanished() {
  std::lock_guard<std::mutex> lock(mutex_);
  usbVanishFired_ = true;
}

namespace {
// True only the first time the fault is wanted; it then marks itself fired.
bool once(bool wanted, bool& fired) {
  if (!wanted || fired) return false;
  fired = true;
  return true;
}
}  // namespace

bool FaultInjector::usbAbortOutNotYet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return once(faults_.usb.abortOutNotYet, usbAbortOutNotYetFired_);
}

bool FaultInjector::usbClearCheckFails() {
  std::lock_guard<std::mutex> lock(mutex_);
  return once(faults_.usb.clearCheckFails, usbClearCheckFired_);
}

}  // namespace benchfw::sim
