/*
 * Paces one direction with a clock that moves on one byte time per byte crossed; allowed() counts
 * the whole byte times between that clock and now.
 */
#include "sim/fronts/serial/line_pace.h"

#include <algorithm>

namespace benchfw::sim {
namespace {

// Ten bit times per byte, in nanoseconds per baud.
constexpr std::int64_t kBitsNs = 10'000'000'000;

}  // namespace

// At 9600 baud: 10'000'000'000 / 9600 gives 1'041'666 ns per byte.
LinePace::LinePace(std::uint32_t baud)
    : byteTime_(baud ? std::chrono::nanoseconds(kBitsNs / baud) : Clock::duration::zero()) {}

std::size_t LinePace::allowed(Clock::time_point now, std::size_t wanted) {
  if (byteTime_ == Clock::duration::zero()) return wanted;
  // After a 1 s idle at 9600 baud, a dry direction may send 20 ms / 1.04 ms = 19 bytes at once.
  if (dry_) clock_ = std::max(clock_, now - kBurst);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - clock_);
  const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(elapsed / byteTime_, 0));
  return std::min(bytes, wanted);
}

void LinePace::crossed(std::size_t bytes, bool ranDry) {
  clock_ += byteTime_ * static_cast<std::int64_t>(bytes);
  dry_ = ranDry;
}

}  // namespace benchfw::sim
