// A response taken by a client that asks for it -- a VXI-11 device_read, a
// GPIB controller addressing the device to talk -- rather than pushed to
// it as on a raw socket.
#ifndef BENCHFW_SIM_CORE_POLLED_READ_H
#define BENCHFW_SIM_CORE_POLLED_READ_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim/core/session.h"

namespace benchfw::sim {

struct PolledRead {
  enum class Status {
    ok,        // `size` bytes copied
    timedOut,  // no (more of the) response within the deadline
    dead,      // the session died or the caller gave up: the client must go
  };
  Status status = Status::timedOut;
  std::size_t size = 0;
  bool end = false;       // the bytes finish the response
  bool termChar = false;  // the last byte is the termination character
};

// Waits in short slices until `session` (ResponseMode::polled) has a
// response ready, it dies, `abandon` turns true or `deadline` passes --
// waiting here rather than inside the session keeps a long wait from
// holding up a restart or a stop -- then copies at most `want` bytes of
// it into `out`; with a termination character, byte by byte so as not to
// read past it. A byte is the termination character when the bits of
// `termCharBits` agree (a GPIB driver compares 7 unless told otherwise).
PolledRead readPolled(Session& session, std::uint8_t* out, std::size_t want,
                      std::chrono::steady_clock::time_point deadline,
                      std::optional<std::uint8_t> termChar, const std::atomic<bool>& abandon,
                      std::uint8_t termCharBits = 0xFF);

}  // namespace benchfw::sim

#endif
