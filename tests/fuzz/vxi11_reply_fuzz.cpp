// Replies as a VXI-11 instrument (or anything listening on its core port)
// may send them: the byte stream of RPC records that our client decodes --
// record marks and fragments, RPC reply headers with their verifiers and
// transaction ids, and the create_link, device_write, device_read,
// device_readstb, device_clear and destroy_link results.
//
// Input: two control bytes, then everything the server says.
//   [0] four operations after create_link, two bits each: a reply read
//       with "%#t" into the updater's 1024-byte buffer, a status byte read,
//       a device clear, a command write
//   [1] bit 0: create the link with the device lock; bits 1-2: the read
//       buffer size
// The server hangs up after its bytes, so a call whose reply is missing
// ends at once instead of waiting for its timeout. Transaction ids start at
// 1, as the seed corpus has them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/testing.h"
#include "socket_peer.h"
#include "transports/transport.h"

using benchfw::fuzz::SessionScript;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const SessionScript script(data);

  benchfw::fuzz::SocketPeer server;
  server.say(data + 2, size - 2);
  server.hangUp();

  std::unique_ptr<benchfw::visa::Transport> link;
  if (benchfw::visa::linkVxi11Transport(server.takeClient(), 1, "inst0", script.exclusive, 100,
                                        &link) != VI_SUCCESS)
    return 0;
  script.run(std::move(link));
  return 0;
}
