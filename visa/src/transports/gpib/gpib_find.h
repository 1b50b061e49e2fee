// What viFindRsrc finds on GPIB: the devices that answer a listener check
// on each board the driver's library offers.
#ifndef BENCHFW_VISA_TRANSPORTS_GPIB_FIND_H
#define BENCHFW_VISA_TRANSPORTS_GPIB_FIND_H

#include <string>
#include <vector>

#include "io/deadline.h"
#include "transports/gpib/gpib_library.h"

namespace benchfw::visa::gpib {

// The board descriptors asked about: the driver keeps its boards at
// descriptors 0 to 15, below every device descriptor.
inline constexpr int kBoardsScanned = 16;
// The time-out code a board gets for the scan (10 ms): a listener check
// takes a couple of milliseconds on a bus that works.
inline constexpr int kScanTimeoutCode = 7;

// Appends GPIB<b>::<pad>::INSTR for each primary address 0..30 (the
// board's own skipped) where a device answers as a listener, and, where
// none answers at the primary address alone, GPIB<b>::<pad>::<sad>::INSTR
// for each secondary address 0..30 that answers. Board by board, addresses
// rising. Returns by `deadline` with what was found so far, even while the
// library is stuck in a call (the scan runs on a thread of its own, which
// finishes, and puts the board's time-out back, once the library returns).
// Nothing when `api` lacks ibask or ibln. `deadline` is a finite one.
void findListeners(const Api& api, const Deadline& deadline, std::vector<std::string>* out);

}  // namespace benchfw::visa::gpib

#endif
