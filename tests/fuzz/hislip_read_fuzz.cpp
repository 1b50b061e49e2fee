// What a HiSLIP instrument (or anything listening on its port) may send
// our client on its two channels: the session set-up (InitializeResponse,
// AsyncInitializeResponse, the maximum message size, the lock), then
// responses as Data and DataEND messages with their message IDs, Error and
// FatalError messages, status responses, the device clear's
// acknowledgements, vendor messages and headers that are not HiSLIP's.
//
// Input: four control bytes, the asynchronous channel's bytes, then the
// synchronous channel's.
//   [0] four operations after the open, two bits each: a reply read with
//       "%#t" into the updater's 1024-byte buffer, a status byte read, a
//       device clear, a command write
//   [1] bit 0: open with the lock; bits 1-2: the read buffer size
//   [2..3] how many of the following bytes are the asynchronous channel's
//       (big-endian; fewer when the input is shorter)
// Both channels hang up after their bytes, so a wait for a message that is
// not there ends at once instead of at its timeout.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/testing.h"
#include "socket_peer.h"
#include "transports/transport.h"

using benchfw::fuzz::SessionScript;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const SessionScript script(data);
  const std::size_t rest = size - 4;
  const std::size_t asyncSize = std::min<std::size_t>((std::size_t{data[2]} << 8) | data[3], rest);

  benchfw::fuzz::SocketPeer sync;
  benchfw::fuzz::SocketPeer async;
  async.say(data + 4, asyncSize);
  async.hangUp();
  sync.say(data + 4 + asyncSize, rest - asyncSize);
  sync.hangUp();

  std::unique_ptr<benchfw::visa::Transport> link;
  if (benchfw::visa::initHislipTransport(sync.takeClient(), async.takeClient(), "hislip0",
                                         script.exclusive, 100, &link) != VI_SUCCESS)
    return 0;
  script.run(std::move(link));
  return 0;
}
