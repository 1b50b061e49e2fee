// Command-line settings of the simulator's HiSLIP service.
#ifndef BENCHFW_SIM_HISLIP_OPTIONS_H
#define BENCHFW_SIM_HISLIP_OPTIONS_H

#include <cstdint>

namespace benchfw::sim {

struct HislipOptions {
  bool enabled = false;     // --hislip
  std::uint16_t port = 4880;  // --hislip-port (0: a free one)
  // --hislip-max-message: the largest message the instrument takes, as
  // AsyncMaximumMessageSizeResponse tells it (payload bytes; a Data message
  // beyond it is refused with Error 4).
  std::uint64_t maxMessage = 1u << 20;
  static constexpr std::uint64_t kMinMessage = 256;
  static constexpr std::uint64_t kMaxMessage = 64u << 20;
};

}  // namespace benchfw::sim

#endif
