#include "sim/core/polled_read.h"

#include <algorithm>
#include <thread>

namespace benchfw::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks at the session and at the caller's abandon flag.
constexpr milliseconds kWaitSlice{10};

// True once a response is ready or the deadline has passed; false when the
// session died or the caller gave up.
bool awaitResponse(Session& session, Clock::time_point deadline, const std::atomic<bool>& abandon) {
  for (;;) {
    if (abandon || !session.alive()) return false;
    const auto now = Clock::now();
    if ((session.statusByte() & kMavBit) || now >= deadline) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kWaitSlice));
  }
}

}  // namespace

PolledRead readPolled(Session& session, std::uint8_t* out, std::size_t want,
                      Clock::time_point deadline, std::optional<std::uint8_t> termChar,
                      const std::atomic<bool>& abandon, std::uint8_t termCharBits) {
  PolledRead read;
  while (read.size < want) {
    if (!awaitResponse(session, deadline, abandon)) {
      read.status = PolledRead::Status::dead;
      return read;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const std::size_t ask = termChar ? 1 : want - read.size;
    const Session::ReadResult r =
        session.readResponse(out + read.size, ask, std::max(left, milliseconds(0)));
    if (r.status == Session::ReadResult::Status::dead) {
      read.status = PolledRead::Status::dead;
      return read;
    }
    if (r.status == Session::ReadResult::Status::timeout) {
      read.status = PolledRead::Status::timedOut;
      return read;
    }
    read.size += r.size;
    read.end = r.end;
    read.termChar =
        termChar && r.size > 0 && ((out[read.size - 1] ^ *termChar) & termCharBits) == 0;
    if (read.end || read.termChar || !termChar) break;  // without one, a part is fine
  }
  read.status = PolledRead::Status::ok;
  return read;
}

}  // namespace benchfw::sim
