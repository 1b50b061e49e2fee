// A point in time after which a wait gives up, made from a VISA timeout.
#ifndef BENCHFW_VISA_DEADLINE_H
#define BENCHFW_VISA_DEADLINE_H

#include <algorithm>
#include <chrono>
#include <optional>

#include "visa.h"

namespace benchfw::visa {

// VI_TMO_INFINITE never passes, VI_TMO_IMMEDIATE has already passed (the
// operation may still use what is ready without waiting).
// a + b milliseconds, short of VI_TMO_INFINITE unless a already is: a
// timeout with a margin added for the network around it.
inline ViUInt32 addMs(ViUInt32 a, ViUInt32 b) {
  if (a == VI_TMO_INFINITE) return a;
  return a + std::min(b, VI_TMO_INFINITE - 1 - a);
}

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // One bound for the whole of an operation (a read, an RPC).
  static Deadline after(ViUInt32 timeoutMs);
  // A bound for each wait on its own (a write): after progress the next
  // wait gets the whole timeout again, so that a transfer that keeps moving
  // is never cut off and one that stalls for the timeout is.
  static Deadline forEachWait(ViUInt32 timeoutMs);
  bool infinite() const { return infinite_; }
  // A wait would give up at once.
  bool passed() const;
  // No more work may begin. Also for VI_TMO_IMMEDIATE, which waits for
  // nothing but lets work that needs no waiting go on, for a short stretch
  // only (kImmediateWorkMs): a peer that never stops sending must not keep
  // an operation going forever.
  bool expired() const;
  // Made by forEachWait with a finite timeout: how long each wait may take.
  std::optional<Clock::duration> eachWait() const;
  // Milliseconds for poll(): -1 without bound, otherwise the time left,
  // rounded up so that a wait never ends before the deadline.
  int pollMs() const;
  // The time left as a VISA timeout, for handing on to a nested call.
  ViUInt32 remainingMs() const;
  // The point itself (time_point::max() without bound), for code outside
  // the library's types.
  Clock::time_point until() const { return infinite_ ? Clock::time_point::max() : at_; }

  static constexpr ViUInt32 kImmediateWorkMs = 1000;

 private:
  bool infinite_ = true;
  bool immediate_ = false;
  bool eachWait_ = false;
  ViUInt32 timeoutMs_ = VI_TMO_INFINITE;
  Clock::time_point at_{};
};

}  // namespace benchfw::visa

#endif
