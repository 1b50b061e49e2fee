// A switch one thread throws to cut off the waits of a call another thread
// has in progress on the same transport (viClose during a viScanf). Once
// raised it stays raised: the call may be between two waits when it comes,
// and every later call must end at once as well.
//
// A transport that waits in poll() adds fd() to its set (it becomes
// readable when the switch is thrown) and checks raised() before each step
// that needs no wait, so that a peer that keeps bytes coming cannot hold
// the call either.
#ifndef BENCHFW_VISA_CANCEL_SIGNAL_H
#define BENCHFW_VISA_CANCEL_SIGNAL_H

#include <atomic>

#include "io/file_descriptor.h"

namespace benchfw::visa {

class CancelSignal {
 public:
  CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // False when no descriptor could be had for it: the transport must not
  // be used (the open fails).
  bool valid() const { return event_.valid(); }
  // From any thread, at any time, any number of times.
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Readable once raised; for poll().
  int fd() const { return event_.get(); }

 private:
  std::atomic<bool> raised_{false};
  FileDescriptor event_;
};

}  // namespace benchfw::visa

#endif
