// The simulated line's pace, on explicit times: what crosses in a second,
// and what a direction may make up for after a pause.
#include <gtest/gtest.h>

#include "sim/fronts/serial/line_pace.h"

namespace benchfw::sim {
namespace {

using namespace std::chrono_literals;
using Clock = LinePace::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000s;

// Served every millisecond with more waiting than may cross, a 9600-baud
// line carries 960 bytes a second (plus the burst it starts with), however
// the milliseconds round (and a byte's time to the nanosecond: 1 in 10^4).
TEST(LinePace, CarriesATenthOfTheBaudInBytesPerSecond) {
  for (std::uint32_t baud : {9600u, 115200u, 921600u}) {
    LinePace pace(baud);
    std::size_t carried = 0;
    for (auto now = t0; now <= t0 + 1s; now += 1ms) {
      const std::size_t n = pace.allowed(now, 1u << 20);
      pace.crossed(n, false);
      carried += n;
    }
    const std::size_t burst = baud / 10 * 20 / 1000;
    EXPECT_NEAR(static_cast<double>(carried), baud / 10 + burst, 2 + baud / 10 * 1e-4)
        << baud << " baud";
  }
}

// After half a second in which the line was not served: a line that had
// run dry saves up only its burst; a busy one makes up the whole half
// second, as a real line would have carried those waiting bytes.
TEST(LinePace, OnlyABusyLineMakesUpForAPause) {
  struct Case {
    bool ranDry;
    std::size_t afterPause;
  };
  for (const Case& c : {Case{true, 19}, Case{false, 480}}) {
    LinePace pace(9600);
    const std::size_t first = pace.allowed(t0, 1u << 20);
    EXPECT_EQ(first, 19u);  // 20 ms of a quiet line
    pace.crossed(first, c.ranDry);
    EXPECT_EQ(pace.allowed(t0 + 500ms, 1u << 20), c.afterPause) << "ran dry: " << c.ranDry;
  }
}

TEST(LinePace, ZeroBaudIsUnpaced) {
  LinePace pace(0);
  EXPECT_EQ(pace.allowed(t0, 12345), 12345u);
  pace.crossed(12345, false);
  EXPECT_EQ(pace.allowed(t0, 4096), 4096u);
}

}  // namespace
}  // namespace benchfw::sim
