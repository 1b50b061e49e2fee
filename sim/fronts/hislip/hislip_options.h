// Command-line settings of the simulator's HiSLIP service.
#ifndef BENCHFW_SIM_FRONTS_HISLIP_HISLIP_OPTIONS_H
#define BENCHFW_SIM_FRONTS_HISLIP_HISLIP_OPTIONS_H

#include <cstdint>

namespace benchfw::sim {

struct HislipOptions {
  bool enabled = false;       // --hislip
  std::uint16_t port = 4880;  // --hislip-port (0: a free one)
  // --hislip-max-message: the largest message the instrument takes, as
  // AsyncMaximumMessageSizeResponse tells it (payload bytes; a Data message
  // beyond it is refused with Error 4).
  std::uint64_t maxMessage = 1u << 20;
  static constexpr std::uint64_t kMinMessage = 256;
  static constexpr std::uint64_t kMaxMessage = 64u << 20;

  // What a conforming instrument may do that ours does not by default:
  // --hislip-rmt-check: track RMT-delivered as a strict instrument in
  // synchronized mode does. A new message without it after a response went
  // out, or with it when none did, counts as an interrupted query (-410).
  bool rmtCheck = false;
  // --hislip-interrupted: tag the Data messages before a response's last
  // with 0xFFFFFFFF instead of the message ID, and when a new message
  // throws an unsent response away, say so with Interrupted on the
  // synchronous channel and AsyncInterrupted on the asynchronous one.
  bool interrupted = false;
  // --hislip-overlapped-only: offer and confirm only overlapped mode (at
  // Initialize and at every device clear, whatever the client asks for).
  bool overlappedOnly = false;
};

}  // namespace benchfw::sim

#endif
