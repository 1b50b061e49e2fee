/*
 * Plays the instrument side of a HiSLIP session on loopback. The constructor listens on a free
 * port and starts serve on its own thread. serve takes the synchronous channel's Initialize, then
 * the asynchronous channel's. A second thread then answers the asynchronous channel's size, lock
 * and status requests, while serve reads Data and DataEND messages and counts and discards their
 * payload. Both threads read through readExact and readHeader and answer through reply.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "transfer_peers.h"
#include "wire/hislip.h"

namespace benchfw::bench {
namespace {

namespace hs = wire::hislip;

// Loops because recv may return fewer bytes than asked. Returns false on an error or when the peer
// closes (n of 0), and true only after exactly size bytes.
bool readExact(int fd, void* out, std::size_t size) {
  auto* at = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the fixed-size header in full, then lets hs::getHeader decode it. Returns false when the
// channel ends or the header does not decode.
bool readHeader(int fd, hs::Header* header) {
  std::uint8_t head[hs::kHeaderSize];
  return readExact(fd, head, sizeof head) && hs::getHeader(head, header);
}

void reply(int fd, std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
           const std::string& payload = {}) {
  std::uint8_t head[hs::kHeaderSize];
  // The header's length is the payload's size, so a reply without payload carries length 0.
  hs::putHeader({type, control, parameter, payload.size()}, head);
  // Header and payload are joined so that they go out in one send.
  std::string message(reinterpret_cast<const char*>(head), sizeof head);
  message += payload;
  ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
}

}  // namespace

HislipDiscardPeer::HislipDiscardPeer(std::size_t messageBytes, std::uint64_t maxMessage)
    : messageBytes_(messageBytes), maxMessage_(maxMessage) {
  listenFd_ = listenOnLoopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

HislipDiscardPeer::~HislipDiscardPeer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
}

std::string HislipDiscardPeer::resource() const {
  return "TCPIP0::127.0.0.1::hislip0," + std::to_string(port_) + "::INSTR";
}

// The synchronous channel first (Initialize), then the asynchronous one,
// which gets its own thread for the lock at open and close.
void HislipDiscardPeer::serve() {
  const int sync = ::accept(listenFd_, nullptr, nullptr);
  hs::Header h;
  std::vector<char> payload;
  // A failed accept or a short Initialize ends the whole benchmark process with status 3, since
  // there is no caller to report to.
  if (sync < 0 || !readHeader(sync, &h)) std::exit(3);
  // The Initialize payload is read in full and not looked at, so that the next header starts at
  // the right byte.
  payload.resize(h.length);
  if (!readExact(sync, payload.data(), payload.size())) std::exit(3);
  reply(sync, hs::kInitializeResponse, 0, hs::joinHalves(hs::kVersion10, 1));
  // The asynchronous channel is accepted only after the synchronous one has been answered, on the
  // same listening socket.
  const int async = ::accept(listenFd_, nullptr, nullptr);
  if (async < 0 || !readHeader(async, &h)) std::exit(3);
  reply(async, hs::kAsyncInitializeResponse, 0, 0);
  // This thread lets a lock request at open or close be answered while serve blocks in recv on the
  // synchronous channel.
  std::thread asyncThread([this, async] {
    hs::Header a;
    while (readHeader(async, &a)) {
      std::vector<char> body(a.length);
      if (!readExact(async, body.data(), body.size())) break;
      // The answer is maxMessage_ as an 8-byte payload. Lock is always granted, and a status query
      // gets an empty response. Any other type is read and not answered.
      if (a.type == hs::kAsyncMaximumMessageSize) {
        std::uint8_t size[8];
        hs::putU64(maxMessage_, size);
        reply(async, hs::kAsyncMaximumMessageSizeResponse, 0, 0,
              std::string(reinterpret_cast<const char*>(size), 8));
      } else if (a.type == hs::kAsyncLock) {
        reply(async, hs::kAsyncLockResponse, hs::kLockGranted, 0);
      } else if (a.type == hs::kAsyncStatusQuery) {
        reply(async, hs::kAsyncStatusResponse, 0, 0);
      }
    }
  });
  // Payload bytes are counted, not kept; after each whole message "1\n".
  std::vector<char> sink(1 << 20);
  std::size_t seen = 0;
  while (readHeader(sync, &h)) {
    // Drains the payload through the 1 MiB buffer in pieces. A header with length 0 skips the
    // loop.
    for (std::uint64_t left = h.length; left > 0;) {
      const ssize_t n = ::recv(sync, sink.data(), std::min<std::uint64_t>(left, sink.size()), 0);
      if (n <= 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
    seen += h.length;
    // Bytes beyond messageBytes_ carry over to the next message. For example, with messageBytes_
    // 1000 and 1200 seen at a DataEND, one "1\n" goes out and 200 remain. The reply echoes the
    // DataEND's parameter.
    if (h.type == hs::kDataEnd && seen >= messageBytes_) {
      seen -= messageBytes_;
      reply(sync, hs::kDataEnd, 0, h.parameter, "1\n");
    }
  }
  ::shutdown(async, SHUT_RDWR);
  asyncThread.join();
  ::close(async);
  ::close(sync);
}

}  // namespace benchfw::bench
