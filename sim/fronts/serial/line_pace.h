// The pace of one direction of a simulated serial line: bytes cross at
// baud / 10 per second (a start bit, 8 data bits, a stop bit).
//
// A direction that ran dry (fewer bytes were there than it could carry)
// saves up at most a short burst while it is idle. One that stays busy
// catches up in full after a pause in the simulator's own thread: the
// bytes waited in the pseudo-terminal, and a real line would have carried
// them meanwhile.
#ifndef BENCHFW_SIM_FRONTS_SERIAL_LINE_PACE_H
#define BENCHFW_SIM_FRONTS_SERIAL_LINE_PACE_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace benchfw::sim {

class LinePace {
 public:
  using Clock = std::chrono::steady_clock;
  // What an idle direction may save up.
  static constexpr auto kBurst = std::chrono::milliseconds(20);

  // 0: unpaced, as fast as the pseudo-terminal goes.
  explicit LinePace(std::uint32_t baud);
  // How many of `wanted` bytes may cross at `now`.
  std::size_t allowed(Clock::time_point now, std::size_t wanted);
  // `bytes` crossed; `ranDry` when fewer were there than allowed, or none
  // are left waiting.
  void crossed(std::size_t bytes, bool ranDry);
  // When the next byte may cross.
  Clock::time_point nextByte() const { return clock_ + byteTime_; }

 private:
  Clock::duration byteTime_{};  // zero: unpaced
  Clock::time_point clock_{};
  bool dry_ = true;
};

}  // namespace benchfw::sim

#endif
