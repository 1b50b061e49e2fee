// The simulator's faults: what the user asked for (Faults, filled from the
// command line) and the one component that carries them out
// (FaultInjector), which the Instrument owns and every part of the
// simulator consults at the point where a fault strikes.
//
// Adding a fault is a local change: a field in Faults, its row in the
// table of flags in app/options.cpp, and its answer in the FaultInjector
// hook for the point where it strikes -- response() for anything about a
// query's response (its text, when it is ready, its terminator), serialPoll() for a status byte
// read without a query (VXI-11 device_readstb, the GPIB bus's serial
// poll), resetDueAfter() for what
// happens to the connection after a unit, the byte points for what happens
// while bytes arrive, writeTaken() for how much of a VXI-11 device_write
// the device takes, restartIgnored(), deafAtStart() and
// instrumentStarted() for the instrument's life, the usb hooks for the
// simulated USB device's transfers.
#ifndef BENCHFW_SIM_CORE_FAULTS_H
#define BENCHFW_SIM_CORE_FAULTS_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "sim/core/app.h"
#include "sim/core/commands.h"
#include "sim/core/error_queue.h"

namespace benchfw::sim {

// Misbehaviour of the simulated USB device (sim/fronts/usb/), at the level of its
// transfers. Responses and transfers are counted from 1 over the whole run.
struct UsbFaults {
  // The n-th DEV_DEP_MSG_IN response is sent this much later than it could be.
  std::optional<std::uint64_t> lateResponse;
  std::chrono::milliseconds lateBy{0};
  // The n-th response carries another bTag than its request's.
  std::optional<std::uint64_t> wrongTag;
  // The n-th response is cut to a 6-byte transfer, short of a header.
  std::optional<std::uint64_t> shortHeader;
  // Instead of the n-th response, the Bulk-IN endpoint halts.
  std::optional<std::uint64_t> stallBulkIn;
  // The n-th DEV_DEP_MSG_OUT transfer halts the Bulk-OUT endpoint and is
  // not taken.
  std::optional<std::uint64_t> stallBulkOut;
  // After the first packet of the n-th DEV_DEP_MSG_OUT transfer the device
  // takes no more of it for `holdOffFor` (NAKs Bulk-OUT, as while it
  // writes flash), unless the host aborts the transfer first.
  std::optional<std::uint64_t> holdOffBulkOut;
  std::chrono::milliseconds holdOffFor{0};
  // The device leaves the bus once this many message bytes have arrived
  // (once per run), as if unplugged, and is back after `vanishFor`.
  std::optional<std::uint64_t> vanishAfterBytes;
  std::chrono::milliseconds vanishFor{500};

  // Legal behaviour of a conforming device that a host must cope with, and
  // that the device does not show by default:
  // A response whose transfer would end with a zero-length packet gets
  // wMaxPacketSize - 1 alignment bytes instead, and ends with a short packet.
  bool padInsteadOfZeroLength = false;
  // READ_STATUS_BYTE answers "Interrupt-IN busy" while a notification is
  // still queued there, and queues no answer.
  bool interruptBusy = false;
  // A notification already waiting on Interrupt-IN when the device comes
  // on the bus: a service request ({0x81, status byte}) or the answer to a
  // poll an earlier program gave up on ({0x80 | its bTag, status byte}).
  std::optional<std::array<std::uint8_t, 2>> queuedNotification;
  // The first INITIATE_ABORT_BULK_OUT of the run finds the device still
  // working through its Bulk-OUT FIFO: TRANSFER_NOT_IN_PROGRESS.
  bool abortOutNotYet = false;
  // The first CHECK_CLEAR_STATUS of the run answers FAILED.
  bool clearCheckFails = false;
};

// What the USB faults make of one DEV_DEP_MSG_IN response.
struct UsbResponseFault {
  std::chrono::milliseconds delay{0};
  bool wrongTag = false;
  bool shortHeader = false;
  bool stall = false;
};

// The reply to the n-th query with one header in each life of the
// instrument comes late, or never.
struct DelayedReply {
  std::uint64_t nth = 1;  // counted from 1 after each start and restart
  std::chrono::milliseconds delay{0};
  bool never = false;
};

// How much of each VXI-11 device_write the device takes: at most `most`
// bytes (0: nothing at all), or with `half` the first half of the data,
// rounded up, so that every message longer than a byte arrives in pieces.
struct ShortWrite {
  std::uint32_t most = 0;
  bool half = false;
};

// Misbehaviour on demand, so that a user can rehearse an update's failures
// and the end-to-end tests can provoke each of them. All are off by default.
struct Faults {
  // The n-th error query of the whole run (counted from 1, across restarts
  // and connections) answers with this entry instead of the queue's head.
  std::map<std::uint64_t, ErrorEntry> errorAt;
  // Replaces the response to a query, every time it is asked. The text is
  // the response without its terminating line feed, which is always added.
  std::map<CommandId, std::string> replies;
  // A restart into this application is ignored: the instrument goes down
  // and comes back running the application it ran before.
  bool ignoreRestartIntoMain = false;
  bool ignoreRestartIntoSub = false;
  // Drops the connection once this many bytes of a download's block have
  // arrived, for the first download (of `dropApp`, or of either when unset).
  std::optional<std::uint64_t> dropDownloadAfter;
  std::optional<App> dropApp;
  // *OPC? answers after this delay; opcNever: it never answers.
  std::chrono::milliseconds opcDelay{0};
  bool opcNever = false;
  // The instrument is down (port refused) for this long after start().
  std::chrono::milliseconds deafAtStart{0};
  // Resets the connection (no orderly close) right after the n-th unit with
  // this header, counted from 1 over the whole run, has run: its response is
  // never sent. A restart command still restarts.
  std::map<CommandId, std::uint64_t> resetAfter;
  // Resets the first connection that has received this many bytes; nothing
  // beyond them is parsed.
  std::optional<std::uint64_t> resetAfterBytes;
  // Responses to these queries go out without their line feed, so the
  // client waits for an end that never comes.
  std::set<CommandId> unterminated;
  // The reply to the n-th such query after each start (the first one and
  // every restart) comes late or never, as from an instrument still busy
  // starting up. *STB? also stands for the serial poll (VXI-11
  // device_readstb, GPIB), counted with the *STB? queries.
  std::map<CommandId, DelayedReply> delayedReplies;
  // Each VXI-11 device_write takes only part of its data and answers with
  // the count it took, as a device with a small input buffer does: the
  // client sends the rest again.
  std::optional<ShortWrite> shortWrite;
  // The simulated USB device's own (no command-line flags: benchfw-sim
  // has no USB front; tests set them).
  UsbFaults usb;
};

// What the faults make of one query's response.
struct ResponseFault {
  std::optional<std::string> text;     // replaces the response
  std::chrono::milliseconds delay{0};  // the response is ready this much later
  bool never = false;                  // the response is never ready
  bool unterminated = false;           // it goes out without its line feed
};

// The dialogue log's line for a response `fault` holds back, e.g.
// "response to *STB? held back 1.600 s (fault)".
std::string heldBackText(std::string_view what, const ResponseFault& fault);

// Carries the faults out over one run, remembering what has fired and
// counting what the faults count. Thread-safe.
class FaultInjector {
 public:
  explicit FaultInjector(Faults faults) : faults_(std::move(faults)) {}
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  const Faults& config() const { return faults_; }

  // The instrument is about to answer query `id` (every error query is
  // counted, whether or not its answer is replaced).
  ResponseFault response(CommandId id);
  // The instrument is about to answer a serial poll: when (delay, never).
  ResponseFault serialPoll();
  // Counts one more run of `id`; true when its connection must be reset
  // right after it.
  bool resetDueAfter(CommandId id);
  // A restart into `app` is ignored: the instrument comes back running
  // the application it ran before.
  bool restartIgnored(App app) const;
  std::chrono::milliseconds deafAtStart() const { return faults_.deafAtStart; }
  // How many of the `offered` bytes of a device_write the device takes.
  std::size_t writeTaken(std::size_t offered) const;
  // The instrument has come up (the first time or after a restart): the
  // counts of Faults::delayedReplies start again.
  void instrumentStarted();

  // The block byte count after which a download of `app` must drop its
  // connection, while that fault has not fired yet; downloadDropped()
  // marks it fired (once per run).
  std::optional<std::uint64_t> downloadDropPoint(App app) const;
  void downloadDropped();
  // The byte count of Faults::resetAfterBytes until resetBytesFired()
  // (once per run).
  std::optional<std::uint64_t> resetBytePoint() const;
  void resetBytesFired();

  // The simulated USB device is about to send a response / take a
  // DEV_DEP_MSG_OUT transfer (each counted).
  UsbResponseFault usbResponse();
  // What the USB faults make of one DEV_DEP_MSG_OUT transfer.
  struct UsbOutFault {
    bool stall = false;
    std::chrono::milliseconds holdOff{0};
  };
  UsbOutFault usbOutTransfer();
  // The message byte count after which the USB device vanishes, until
  // usbVanished() (once per run).
  std::optional<std::uint64_t> usbVanishPoint() const;
  void usbVanished();
  // True the first time only, when UsbFaults::abortOutNotYet /
  // UsbFaults::clearCheckFails is set.
  bool usbAbortOutNotYet();
  bool usbClearCheckFails();

 private:
  // Counts one more query `id` in this life; delays `fault` when it is the
  // one Faults::delayedReplies names.
  void delayLocked(CommandId id, ResponseFault& fault);

  const Faults faults_;
  mutable std::mutex mutex_;
  std::uint64_t errorQueries_ = 0;
  std::map<CommandId, std::uint64_t> queriesThisLife_;  // for Faults::delayedReplies
  std::map<CommandId, std::uint64_t> runs_;             // for Faults::resetAfter
  bool dropFired_ = false;
  bool resetBytesFired_ = false;
  std::uint64_t usbResponses_ = 0;
  std::uint64_t usbOutTransfers_ = 0;
  bool usbVanishFired_ = false;
  bool usbAbortOutNotYetFired_ = false;
  bool usbClearCheckFired_ = false;
};

}  // namespace benchfw::sim

#endif
