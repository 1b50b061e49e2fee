/*
 * Adds two things to the plain deadline, a per-wait bound for writes and a grace stretch for
 * immediate timeouts, both read from state the factories set.
 */
#include "io/deadline.h"

#include "wire/gather_write.h"

namespace benchfw::visa {

Deadline Deadline::after(ViUInt32 timeoutMs) {
  Deadline d;
  d.timeoutMs_ = timeoutMs;
  d.immediate_ = timeoutMs == VI_TMO_IMMEDIATE;
  if (timeoutMs != VI_TMO_INFINITE) {
    d.infinite_ = false;
    d.at_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return d;
}

Deadline Deadline::forEachWait(ViUInt32 timeoutMs) {
  Deadline d = after(timeoutMs);
  d.eachWait_ = true;
  return d;
}

bool Deadline::passed() const { return !infinite_ && Clock::now() >= at_; }

bool Deadline::expired() const {
  if (!immediate_) return passed();
  // Counts kImmediateWorkMs (1000 ms) past at_, so an immediate operation may keep doing work that
  // needs no wait for about a second after it was made.
  return Clock::now() >= at_ + std::chrono::milliseconds(kImmediateWorkMs);
}

std::optional<Deadline::Clock::duration> Deadline::eachWait() const {
  if (!eachWait_ || infinite_) return std::nullopt;
  // Returns the stored timeout, not the time left, so each wait after progress gets the full bound
  // again.
  return std::chrono::milliseconds(timeoutMs_);
}

int Deadline::pollMs() const { return wire::pollMsUntil(until()); }

ViUInt32 Deadline::remainingMs() const {
  if (infinite_) return VI_TMO_INFINITE;
  return static_cast<ViUInt32>(pollMs());
}

}  // namespace benchfw::visa
