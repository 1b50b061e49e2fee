/*
 * Runs commands one at a time under the instrument's mutex and drives restarts from a timer
 * thread. Commands check the session's generation, validate their parameters and then act. Actions
 * include clearing or reading the error queue, storing images, answering queries with any
 * configured response faults, or scheduling a restart. A restart clears up_, bumps the generation
 * and leaves a PendingRestart for the timer thread. The timer thread first tells every front the
 * instrument is down and records the announced generation. Once the restart time has passed, it
 * switches the running application, brings the instrument up and tells the fronts again. Fronts
 * are always called with the instrument's mutex released but frontMutex_ held.
 */
#include "sim/core/instrument.h"

#include <algorithm>
#include <utility>

#include "wire/image_format.h"

namespace benchfw::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Positional aggregate initialisation, so the order must match the fields of ImageStore::Settings.
ImageStore::Settings imageSettings(const InstrumentConfig& config) {
  return {config.mainVersion, config.subVersion, config.acceptAnyImage, config.saveImagesDir};
}

}  // namespace

// images_ and faults_ read config_ rather than the moved-from parameter; this works because
// config_ is declared before both members.
Instrument::Instrument(InstrumentConfig config, DialogueLog& log)
    : config_(std::move(config)),
      log_(log),
      faults_(config_.faults),
      app_(config_.startApp),
      images_(imageSettings(config_), log),
      errors_(config_.errorQueueDepth, log) {}

Instrument::~Instrument() { stop(); }

void Instrument::addFront(Front* front) {
  std::lock_guard<std::mutex> lock(frontMutex_);
  fronts_.push_back(front);
}

void Instrument::removeFront(Front* front) {
  std::lock_guard<std::mutex> lock(frontMutex_);
  fronts_.erase(std::remove(fronts_.begin(), fronts_.end(), front), fronts_.end());
}

void Instrument::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second start() is a no-op while the timer thread exists.
  if (timer_.joinable()) return;
  // Coming up for the first time is the end of a restart whose going down
  // nobody needs to hear about.
  const auto deaf = faults_.deafAtStart();
  // The first come-up reuses the restart path. With a zero deafness, upAt is now, so the timer's
  // first pass brings the instrument up at once without bumping the generation. Setting
  // downNotified_ skips the down announcement.
  restart_ = PendingRestart{Clock::now() + deaf, config_.startApp};
  downNotified_ = true;
  if (deaf.count() > 0) log_.line("instrument", "not answering for " + DialogueLog::seconds(deaf));
  timer_ = std::thread([this] { timerLoop(); });
}

void Instrument::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the timer loop and every waiter see it on their next predicate
    // check.
    stopping_ = true;
    changed_.notify_all();
  }
  // Joined outside the mutex because the timer loop must reacquire it to see stopping_ and leave.
  if (timer_.joinable()) timer_.join();
}

bool Instrument::isUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return up_;
}

std::uint64_t Instrument::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

App Instrument::runningApp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_;
}

bool Instrument::waitUntilUp(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, bound, [this] { return up_ || stopping_; });
  // Returns up_ rather than the predicate, so a wait ended by stop() still reports false.
  return up_;
}

bool Instrument::waitUntilDownAnnounced(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound,
                           [this] { return announcedGeneration_ == generation_ || stopping_; });
}

std::uint8_t Instrument::statusSummary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_.empty() ? 0 : 0x04;
}

void Instrument::pushError(ErrorEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push(std::move(entry));
}

bool Instrument::admitClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  // At maxClients the caller is refused, e.g. with 64 places, the 65th concurrent client gets
  // false.
  if (clients_ >= config_.maxClients) return false;
  ++clients_;
  return true;
}

void Instrument::clientLeft() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Guarded so that an unmatched call cannot wrap the unsigned count.
  if (clients_ > 0) --clients_;
}

std::optional<std::vector<std::uint8_t>> Instrument::storedImage(App app) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return images_.image(app);
}

std::vector<ErrorEntry> Instrument::errorQueue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_.entries();
}

Execution Instrument::execute(const CommandRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Execution execution;
  execution.readyAt = Clock::now();
  // Computed before the liveness check, so a reset fault fires even for a stale or down session.
  execution.resetConnection = faults_.resetDueAfter(request.id);
  // A session made before the latest restart carries an older generation and runs nothing.
  if (!up_ || request.generation != generation_) {
    execution.sessionDead = true;
    return execution;
  }
  // A parameter error is already queued; the execution comes back with no response.
  if (!parametersFitLocked(request)) return execution;
  switch (request.id) {
    case CommandId::cls: errors_.clear(); break;
    case CommandId::rst:
    case CommandId::wai: break;
    case CommandId::updateMain: downloadLocked(App::main, request); break;
    case CommandId::updateSub: downloadLocked(App::sub, request); break;
    case CommandId::rebootMain:
      scheduleRestartLocked(App::main);
      // The rebooting session is dead at once, since the generation it carries has just been
      // passed.
      execution.sessionDead = true;
      break;
    case CommandId::rebootSub:
      scheduleRestartLocked(App::sub);
      execution.sessionDead = true;
      break;
    default: execution.response = queryLocked(request, execution);
  }
  return execution;
}

bool Instrument::parametersFitLocked(const CommandRequest& request) {
  const bool takesBlock = request.id == CommandId::updateMain || request.id == CommandId::updateSub;
  if (takesBlock && request.block == nullptr) {
    errors_.push(request.hasOtherParameter ? ErrorEntry{-104, "Data type error"}
                                           : ErrorEntry{-109, "Missing parameter"});
    return false;
  }
  if (request.hasOtherParameter || (!takesBlock && request.block != nullptr)) {
    errors_.push({-108, "Parameter not allowed"});
    return false;
  }
  return true;
}

std::string Instrument::queryLocked(const CommandRequest& request, Execution& execution) {
  const ResponseFault fault = faults_.response(request.id);
  // A response delay moves readyAt forward from the execution's start, e.g. a 2 s delay makes it
  // readable 2 s after the command ran.
  execution.readyAt += fault.delay;
  execution.neverReady = fault.never;
  execution.unterminated = fault.unterminated;
  if (fault.never || fault.delay.count() > 0)
    log_.line(request.client, heldBackText(canonicalHeader(request.id), fault));
  // Fault text replaces the normal reply, though the delay and termination flags above still
  // apply.
  if (fault.text) return *fault.text;
  switch (request.id) {
    case CommandId::idnQuery: return identityLocked();
    case CommandId::stbQuery:
      // The session's own bits are merged in, e.g. a non-empty error queue with session bit 0x10
      // answers "20".
      return std::to_string((errors_.empty() ? 0 : 0x04) | request.sessionStatus);
    case CommandId::opcQuery: return "1";
    case CommandId::errorQuery: return errors_.takeReply();
    case CommandId::mainQuery: return app_ == App::main ? "1" : "0";
    default: return {};
  }
}

std::string Instrument::identityLocked() const {
  const bool main = app_ == App::main;
  return config_.maker + "," + config_.model + "," + config_.serial + "," +
         (main ? "MAIN " : "SUB ") + wire::image::versionText(images_.version(app_));
}

void Instrument::downloadLocked(App app, const CommandRequest& request) {
  if (auto refused = images_.store(app, app_, *request.block, request.client))
    errors_.push(std::move(*refused));
}

void Instrument::scheduleRestartLocked(App app) {
  // An ignored restart still goes through the whole down-and-up cycle but returns in the
  // application already running.
  const bool ignored = faults_.restartIgnored(app);
  const App comingBack = ignored ? app_ : app;
  up_ = false;
  // Bumping the generation makes every existing session stale; clearing downNotified_ makes the
  // timer announce this restart.
  ++generation_;
  lock_.release();
  restart_ = PendingRestart{Clock::now() + config_.restartTime, comingBack};
  downNotified_ = false;
  log_.line(
      "instrument",
      std::string("restarting into ") + appName(app) + " (" +
          DialogueLog::seconds(config_.restartTime) + ")" +
          (ignored ? std::string(", restart ignored: coming back in ") + appName(comingBack) : ""));
  // Wakes the timer loop so it announces the down state without waiting out its bounded sleep.
  changed_.notify_all();
}

void Instrument::timerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (restart_ && !downNotified_) {
      downNotified_ = true;
      // The generation is captured before unlocking, so the announcement records the restart the
      // fronts were actually told about.
      const std::uint64_t announcing = generation_;
      // Fronts are called unlocked so they may call back into the Instrument from
      // instrumentDown().
      lock.unlock();
      tellFronts(false);
      lock.lock();
      announcedGeneration_ = announcing;
      changed_.notify_all();
      continue;
    }
    if (restart_ && Clock::now() >= restart_->upAt) {
      app_ = restart_->app;
      restart_.reset();
      up_ = true;
      // The fault injector is told before the fronts are, so faults keyed to a fresh start apply
      // to the first clients served.
      faults_.instrumentStarted();
      log_.line("instrument", std::string("up, running ") + appName(app_));
      changed_.notify_all();
      lock.unlock();
      tellFronts(true);
      lock.lock();
      continue;
    }
    // Bounded even without a pending restart, so that stop() is never
    // missed for long whatever happens to a notification.
    const auto wakeAt = restart_ ? restart_->upAt : Clock::now() + std::chrono::seconds(1);
    // Without a pending restart the sleep is capped at one second so a lost notification cannot
    // stall the loop.
    changed_.wait_until(lock, wakeAt);
  }
}

void Instrument::tellFronts(bool up) {
  // Held for the whole loop so removeFront() cannot return while a call into the removed front is
  // still running.
  std::lock_guard<std::mutex> lock(frontMutex_);
  for (Front* front : fronts_) {
    if (up)
      front->instrumentUp();
    else
      front->instrumentDown();
  }
}

}  // namespace benchfw::sim
