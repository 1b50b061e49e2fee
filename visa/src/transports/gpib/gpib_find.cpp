// The listener scan behind viFindRsrc's GPIB names.
//
// What a listener check (ibln) does on the bus: the board addresses itself
// as talker, sends UNL and then the listen address of the primary address
// (followed by the secondary address, or by every secondary address 0..30
// for "any of them"), releases ATN and reads NDAC. A device addressed to
// listen holds NDAC until it has taken a data byte, and none is sent: NDAC
// held means someone listens there. The device stays addressed to listen
// until the next addressing command, which the next I/O on the bus sends
// anyway. Nothing is cleared or triggered, and REN is left as it was
// (a device addressed while REN is asserted goes to remote, as it would
// for any I/O).
//
// The driver's library may block in a call for longer than its time-out
// (a board that lost its bus, an adapter that stopped answering), so the
// scan runs on a thread of its own, which the caller waits for only until
// its deadline. That thread is detached: it cannot be cut off inside the
// library, and whoever called viFindRsrc must not wait for it.
#include "transports/gpib/gpib_find.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace benchfw::visa::gpib {
namespace {

// ibask options (the board's own primary address, its time-out code) and
// ibln's secondary addresses beside 0x60 + n, as the driver's API numbers
// them.
constexpr int kIbaPad = 0x1;
constexpr int kIbaTmo = 0x3;
constexpr int kNoSad = 0;
constexpr int kAllSad = -1;
// Secondary address n is handed to the driver as 0x60 + n.
constexpr int kSecondaryBase = 0x60;
constexpr int kLargestAddress = 30;

// One scan, shared by the caller, who waits for it until the deadline, and
// the thread that scans, which may outlive that wait.
struct Scan {
  Scan(const Api& calls, const Deadline& until) : api(calls), deadline(until) {}

  void add(std::string name) {
    std::lock_guard lock(mutex);
    found.push_back(std::move(name));
  }
  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
  }

  const Api api;  // a copy: a table the caller made may go before the thread does
  const Deadline deadline;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> found;
  bool finished = false;
};

enum class Answer { listener, silent, boardFailed };

Answer check(const Api& api, int board, int pad, int sad) {
  short found = 0;
  const Outcome o = invoke(api, [&] { return api.ibln(board, pad, sad, &found); });
  // A check that ran out of its time found nobody there. Any other failure
  // holds for the whole board: not controller-in-charge (ECIC), NDAC not
  // readable (ECAP), no device at all on the bus to take the addressing
  // (ENOL), the driver gone (EDVR).
  if ((o.ibsta & kTimo) || ((o.ibsta & kErr) && o.iberr == kEabo)) return Answer::silent;
  if (o.ibsta & kErr) return Answer::boardFailed;
  return found != 0 ? Answer::listener : Answer::silent;
}

bool ask(const Api& api, int ud, int option, int* value) {
  const Outcome o = invoke(api, [&] { return api.ibask(ud, option, value); });
  return !(o.ibsta & kErr);
}

bool setTimeoutCode(const Api& api, int ud, int code) {
  const Outcome o = invoke(api, [&] { return api.ibtmo(ud, code); });
  return !(o.ibsta & kErr);
}

std::string nameOf(int board, int pad) {
  return "GPIB" + std::to_string(board) + "::" + std::to_string(pad) + "::INSTR";
}

std::string nameOf(int board, int pad, int sad) {
  return "GPIB" + std::to_string(board) + "::" + std::to_string(pad) + "::" + std::to_string(sad) +
         "::INSTR";
}

// The secondary addresses under `pad` where a device listens; false when
// the scan of this board is to end.
bool scanSecondaries(Scan& scan, int board, int pad) {
  for (int sad = 0; sad <= kLargestAddress; ++sad) {
    if (scan.deadline.passed()) return false;
    switch (check(scan.api, board, pad, kSecondaryBase + sad)) {
      case Answer::listener: scan.add(nameOf(board, pad, sad)); break;
      case Answer::silent: break;
      case Answer::boardFailed: return false;
    }
  }
  return true;
}

// One primary address: the device there, or where none listens at it
// alone, the devices at its secondary addresses (asked all at once first,
// so that an empty address costs two checks, not 32). False when the scan
// of this board is to end.
bool scanAddress(Scan& scan, int board, int pad) {
  if (scan.deadline.passed()) return false;
  switch (check(scan.api, board, pad, kNoSad)) {
    case Answer::listener: scan.add(nameOf(board, pad)); return true;
    case Answer::boardFailed: return false;
    case Answer::silent: break;
  }
  if (scan.deadline.passed()) return false;
  switch (check(scan.api, board, pad, kAllSad)) {
    case Answer::listener: return scanSecondaries(scan, board, pad);
    case Answer::boardFailed: return false;
    case Answer::silent: return true;
  }
  return true;
}

// A board the library does not offer fails ibask. The board's time-out is
// shortened for the scan, so that a check nobody answers costs little, and
// put back afterwards: other programs use the board too.
void scanBoard(Scan& scan, int board) {
  int ownAddress = -1;
  int savedCode = 0;
  if (!ask(scan.api, board, kIbaPad, &ownAddress) || !ask(scan.api, board, kIbaTmo, &savedCode))
    return;
  if (!setTimeoutCode(scan.api, board, kScanTimeoutCode)) return;
  for (int pad = 0; pad <= kLargestAddress; ++pad) {
    if (pad != ownAddress && !scanAddress(scan, board, pad)) break;
  }
  setTimeoutCode(scan.api, board, savedCode);
}

// One scan at a time in the process: two would shorten and put back the
// same board's time-out over each other. A scan still stuck in the library
// from an earlier call keeps the next one waiting, to its deadline.
class Turn {
 public:
  explicit Turn(const Deadline& deadline) : shared_(state()) {
    std::unique_lock lock(shared_.mutex);
    mine_ = shared_.freed.wait_until(lock, deadline.until(), [&] { return !shared_.busy; });
    if (mine_) shared_.busy = true;
  }
  ~Turn() {
    if (!mine_) return;
    {
      std::lock_guard lock(shared_.mutex);
      shared_.busy = false;
    }
    shared_.freed.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool mine() const { return mine_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable freed;
    bool busy = false;
  };
  // Never destroyed: a scan's thread may still run while the process exits.
  static State& state() {
    static State* const kState = new State;
    return *kState;
  }

  State& shared_;
  bool mine_ = false;
};

void runScan(Scan& scan) {
  const Turn turn(scan.deadline);
  if (!turn.mine()) return;
  for (int board = 0; board < kBoardsScanned && !scan.deadline.passed(); ++board) {
    scanBoard(scan, board);
  }
}

}  // namespace

void findListeners(const Api& api, const Deadline& deadline, std::vector<std::string>* out) {
  if (!api.ibask || !api.ibln) return;
  auto scan = std::make_shared<Scan>(api, deadline);
  try {
    std::thread([scan] {
      try {
        runScan(*scan);
      } catch (...) {  // out of memory: what was found so far stands
      }
      scan->finish();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to be had: nothing is found
  }
  std::unique_lock lock(scan->mutex);
  scan->changed.wait_until(lock, deadline.until(), [&] { return scan->finished; });
  out->insert(out->end(), scan->found.begin(), scan->found.end());
}

}  // namespace benchfw::visa::gpib
