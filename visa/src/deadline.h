// A point in time after which a wait gives up, made from a VISA timeout.
#ifndef BENCHFW_VISA_DEADLINE_H
#define BENCHFW_VISA_DEADLINE_H

#include <chrono>

#include "visa.h"

namespace benchfw::visa {

// VI_TMO_INFINITE never passes, VI_TMO_IMMEDIATE has already passed (the
// operation may still use what is ready without waiting).
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline after(ViUInt32 timeoutMs);
  bool infinite() const { return infinite_; }
  // Made with VI_TMO_IMMEDIATE: take what is there, wait for nothing.
  bool immediate() const { return immediate_; }
  bool passed() const;
  // Milliseconds for poll(): -1 without bound, otherwise the time left,
  // rounded up so that a wait never ends before the deadline.
  int pollMs() const;
  // The time left as a VISA timeout, for handing on to a nested call.
  ViUInt32 remainingMs() const;
  // The point itself (time_point::max() without bound), for code outside
  // the library's types.
  Clock::time_point until() const { return infinite_ ? Clock::time_point::max() : at_; }

 private:
  bool infinite_ = true;
  bool immediate_ = false;
  Clock::time_point at_{};
};

}  // namespace benchfw::visa

#endif
