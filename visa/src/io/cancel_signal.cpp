#include "io/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace benchfw::visa {

CancelSignal::CancelSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelSignal::raise() {
  raised_.store(true, std::memory_order_release);
  // The counter is never read back, so the descriptor stays readable. A
  // full counter (after 2^64 - 2 raises) is readable already.
  const std::uint64_t one = 1;
  (void)!::write(event_.get(), &one, sizeof one);
}

}  // namespace benchfw::visa
