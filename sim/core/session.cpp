/*
 * Feeds a client's bytes through a ProgramParser with the Session itself as Handler, then runs the
 * collected units on the Instrument and queues their joined response. Every public call takes
 * mutex_; the parser callbacks, and so messageEnded() and execution, run inside deliverLocked()
 * with that lock held, hence the Locked helpers. A session is dead once dropped_ is set, the
 * instrument is down or its generation has moved on. Calls that find it dead wait for the restart
 * to be announced only after releasing the lock. responded_ wakes readResponse() after each
 * delivery and device clear.
 */
#include "sim/core/session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/core/commands.h"

namespace benchfw::sim {
namespace {

using Clock = std::chrono::steady_clock;

// A waiting read looks at the instrument this often, so that a restart
// started by another client ends it promptly.
constexpr std::chrono::milliseconds kWaitSlice{50};

// How long a session killed by a restart waits for the fronts to refuse
// new clients before it reports itself dead.
constexpr std::chrono::milliseconds kAnnounceBound{2000};

}  // namespace

// Captures the generation now; any later restart makes aliveLocked() false from then on.
Session::Session(Instrument& instrument, std::string client, ResponseMode mode)
    : instrument_(instrument),
      client_(std::move(client)),
      mode_(mode),
      generation_(instrument.generation()),
      parser_(instrument.config().input) {}

Session::~Session() = default;

bool Session::alive() const {
  bool alive = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alive = aliveLocked();
  }
  // The lock is already released here, as awaitRefusal() may wait up to kAnnounceBound.
  if (!alive) awaitRefusal();
  return alive;
}

// Outside the session's lock: a front may look at its sessions meanwhile.
void Session::awaitRefusal() const { instrument_.waitUntilDownAnnounced(kAnnounceBound); }

bool Session::aliveLocked() const {
  return !dropped_ && instrument_.isUp() && instrument_.generation() == generation_;
}

bool Session::resetRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reset_;
}

void Session::resetLocked(const std::string& why) {
  dropped_ = true;
  reset_ = true;
  instrument_.log().line(client_, "resetting the connection " + why + " (fault)");
  parser_.reset();
  units_.clear();
}

bool Session::deliver(const std::uint8_t* data, std::size_t size, bool end) {
  const bool alive = deliverLocked(data, size, end);
  if (!alive) awaitRefusal();
  return alive;
}

bool Session::deliverLocked(const std::uint8_t* data, std::size_t size, bool end) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!aliveLocked()) return false;
  // The reset-after-bytes fault: the bytes up to the point are taken as
  // usual, the rest never arrives.
  FaultInjector& faults = instrument_.faults();
  const auto resetPoint = faults.resetBytePoint();
  // Fires when the reset point falls within this chunk: with 100 bytes received, a point of 150
  // and an 80-byte chunk, the chunk is cut to 50 and END cleared, so a unit ending past byte 150
  // never runs.
  const bool resetting = resetPoint && *resetPoint >= received_ && *resetPoint - received_ <= size;
  if (resetting) {
    size = static_cast<std::size_t>(*resetPoint - received_);
    end = false;
  }
  received_ += size;
  // Only a non-empty chunk that begins a new message can interrupt an unread response.
  if (size > 0 && parser_.atMessageStart()) messageStartingLocked();
  const auto fed = parser_.feed(data, size, end, *this);
  // The reset fires only if the units just run did not already kill the session.
  if (resetting && aliveLocked()) {
    faults.resetBytesFired();
    resetLocked("after " + std::to_string(received_) + " bytes");
  }
  if (fed == ProgramParser::FeedResult::stopped) {
    dropped_ = true;
    faults.downloadDropped();
    instrument_.log().line(client_, "dropping the connection in the middle of a download (fault)");
    parser_.reset();
    units_.clear();
  }
  // Wakes a waiting readResponse() to see new output or a dead session.
  responded_.notify_all();
  return aliveLocked();
}

// A new message while an earlier response is still unread: the instrument
// throws the response away and says so, as IEEE 488.2 asks. A transport
// that pushes responses has read every ready one already.
void Session::messageStartingLocked() {
  const auto now = Clock::now();
  const bool interrupted = std::any_of(output_.begin(), output_.end(), [&](const Response& r) {
    // In polled mode any queued response is unread; in pushed mode only one not yet ready.
    return mode_ == ResponseMode::polled || r.neverReady || r.readyAt > now;
  });
  if (!interrupted) return;
  output_.clear();
  instrument_.pushError({-410, "Query INTERRUPTED"});
}

void Session::unitParsed(ProgramUnit& unit) { units_.push_back(std::move(unit)); }

std::optional<std::uint64_t> Session::blockStarting(std::string_view header) {
  const auto id = resolveHeader(header);
  if (id == CommandId::updateMain) return instrument_.faults().downloadDropPoint(App::main);
  if (id == CommandId::updateSub) return instrument_.faults().downloadDropPoint(App::sub);
  return std::nullopt;
}

void Session::messageEnded(const std::string& shown, bool /*complete*/) {
  instrument_.log().received(client_, shown);
  // The clear leaves units_ surely empty for the next message, whatever the move left behind.
  std::vector<ProgramUnit> units = std::move(units_);
  units_.clear();
  Response response;
  response.readyAt = Clock::now();
  bool hasResponse = false;
  bool unterminated = false;
  for (const ProgramUnit& unit : units) {
    // A restart or drop caused by an earlier unit leaves the remaining units unrun and queues
    // nothing.
    if (!aliveLocked()) return;
    if (unit.error) {
      instrument_.pushError(*unit.error);
      continue;
    }
    const auto id = resolveHeader(unit.header);
    if (!id) {
      instrument_.pushError({-113, "Undefined header"});
      continue;
    }
    CommandRequest request;
    request.id = *id;
    request.block = unit.hasBlock ? &unit.block : nullptr;
    request.hasOtherParameter = !unit.parameters.empty();
    // Only the MAV bit of this session's status byte is passed.
    request.sessionStatus = statusByteLocked() & kMavBit;
    request.generation = generation_;
    request.client = client_;
    const Execution done = instrument_.execute(request);
    if (done.resetConnection) {
      resetLocked(std::string("after ") + canonicalHeader(*id));
      return;
    }
    if (done.sessionDead) {
      dropped_ = true;
      return;
    }
    if (!done.response) continue;
    // Responses of one message form one response message, ";"-separated.
    if (hasResponse) response.bytes += ';';
    response.bytes += *done.response;
    response.readyAt = std::max(response.readyAt, done.readyAt);
    response.neverReady = response.neverReady || done.neverReady;
    unterminated = unterminated || done.unterminated;
    hasResponse = true;
  }
  // A message without a query queues nothing.
  if (!hasResponse) return;
  if (!unterminated) response.bytes += '\n';
  output_.push_back(std::move(response));
}

bool Session::frontReadyLocked(Clock::time_point now) const {
  return !output_.empty() && !output_.front().neverReady && output_.front().readyAt <= now;
}

Session::ReadResult Session::readResponse(std::uint8_t* out, std::size_t capacity,
                                          std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::unique_lock<std::mutex> lock(mutex_);
  ReadResult result;
  while (true) {
    if (!aliveLocked()) {
      lock.unlock();
      awaitRefusal();
      result.status = ReadResult::Status::dead;
      return result;
    }
    const auto now = Clock::now();
    if (frontReadyLocked(now)) {
      Response& front = output_.front();
      // Continues from where the last read stopped; the response is popped only once fully read.
      const std::size_t n = std::min(capacity, front.bytes.size() - front.taken);
      std::memcpy(out, front.bytes.data() + front.taken, n);
      instrument_.log().sent(client_, std::string_view(front.bytes).substr(front.taken, n));
      front.taken += n;
      result.status = ReadResult::Status::ok;
      result.size = n;
      result.end = front.taken == front.bytes.size();
      if (result.end) output_.pop_front();
      return result;
    }
    if (now >= deadline) {
      // -420 only when nothing is queued; a response still being prepared does not count as a
      // missing query.
      if (output_.empty()) instrument_.pushError({-420, "Query UNTERMINATED"});
      result.status = ReadResult::Status::timeout;
      return result;
    }
    // Wakes at the deadline, the next slice or the moment the front response becomes ready,
    // whichever comes first; a notify wakes it sooner.
    auto wakeAt = std::min(deadline, now + kWaitSlice);
    if (!output_.empty() && !output_.front().neverReady)
      wakeAt = std::min(wakeAt, output_.front().readyAt);
    responded_.wait_until(lock, wakeAt);
  }
}

bool Session::takeReadyOutput(std::string& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool appended = false;
  const auto now = Clock::now();
  // Appends each ready response from wherever an earlier read left it, stopping at the first not
  // yet ready.
  while (frontReadyLocked(now)) {
    Response& front = output_.front();
    const std::string_view rest = std::string_view(front.bytes).substr(front.taken);
    instrument_.log().sent(client_, rest);
    out.append(rest);
    output_.pop_front();
    appended = true;
  }
  return appended;
}

bool Session::responsePending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  return std::any_of(output_.begin(), output_.end(),
                     [&](const Response& r) { return r.neverReady || r.readyAt > now; });
}

std::uint8_t Session::statusByte() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusByteLocked();
}

// A transport that pushes responses has as good as read every ready one,
// so MAV stays clear there.
std::uint8_t Session::statusByteLocked() const {
  // MAV is set only in polled mode and only when the front response is ready.
  const bool mav = mode_ == ResponseMode::polled && frontReadyLocked(Clock::now());
  return instrument_.statusSummary() | (mav ? kMavBit : 0);
}

void Session::deviceClear() {
  std::lock_guard<std::mutex> lock(mutex_);
  parser_.reset();
  units_.clear();
  // Pending responses go too, so responsePending() turns false; the notified read then waits again
  // or times out.
  output_.clear();
  instrument_.log().line(client_, "device clear");
  responded_.notify_all();
}

}  // namespace benchfw::sim
