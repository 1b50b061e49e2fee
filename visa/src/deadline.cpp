/*
 * Turns a VISA timeout into a steady-clock point; each query reads the clock afresh, so the time
 * left shrinks between calls.
 */
#include "deadline.h"

#include "wire/gather_write.h"

namespace benchfw::visa {

Deadline Deadline::after(ViUInt32 timeoutMs) {
  Deadline d;
  d.immediate_ = timeoutMs == VI_TMO_IMMEDIATE;
  // VI_TMO_INFINITE keeps the defaults: infinite_ stays true and at_ unused, so passed() stays
  // false.
  if (timeoutMs != VI_TMO_INFINITE) {
    d.infinite_ = false;
    d.at_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return d;
}

bool Deadline::passed() const { return !infinite_ && Clock::now() >= at_; }

int Deadline::pollMs() const { return wire::pollMsUntil(until()); }

ViUInt32 Deadline::remainingMs() const {
  if (infinite_) return VI_TMO_INFINITE;
  return static_cast<ViUInt32>(pollMs());
}

}  // namespace benchfw::visa
