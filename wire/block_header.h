// IEEE 488.2 definite-length block data: "#", one digit n (1 to 9), n
// digits of byte count, then that many bytes, line feeds and NULs among
// them. The updater sends every image behind a nine-digit count
// ("#9001032640"), so nine digits bound what a block can carry.
#ifndef BENCHFW_WIRE_BLOCK_HEADER_H
#define BENCHFW_WIRE_BLOCK_HEADER_H

#include <cstdint>

namespace benchfw::wire::block {

// The largest byte count nine digits can write. (The build reads this line
// to refuse a longer image at configure time.)
inline constexpr std::uint32_t kLargestCount = 999999999;

}  // namespace benchfw::wire::block

#endif
