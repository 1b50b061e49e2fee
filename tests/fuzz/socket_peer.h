// The far end of a socketpair that plays the instrument for one fuzz input:
// everything the instrument will ever say is written up front, so a read
// never waits on a scheduler and every run of an input is the same run.
// And viScanf for a session made on the near end, and the operations a
// session fuzzer's input asks of it.
#ifndef BENCHFW_TESTS_FUZZ_SOCKET_PEER_H
#define BENCHFW_TESTS_FUZZ_SOCKET_PEER_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "io/file_descriptor.h"
#include "session/formatted_io.h"
#include "session/session.h"

namespace benchfw::fuzz {

class SocketPeer {
 public:
  SocketPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      std::abort();
    client_ = fds[0];
    peer_ = fds[1];
  }
  ~SocketPeer() {
    if (client_ >= 0) ::close(client_);
    ::close(peer_);
  }
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  // Queues as much of `data` as the socket holds without blocking and
  // returns how much that was: that prefix is the whole conversation.
  std::size_t say(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(peer_, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  // The instrument hangs up after what it said: reads end instead of
  // waiting for their timeout.
  void hangUp() { ::shutdown(peer_, SHUT_WR); }

  // The client's end, handed to the transport under test.
  visa::FileDescriptor takeClient() {
    const int fd = client_;
    client_ = -1;
    return visa::FileDescriptor(fd);
  }

 private:
  int client_ = -1;
  int peer_ = -1;
};

// viScanf on a session the harness holds itself.
inline ViStatus scan(visa::Session& session, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const ViStatus status = visa::formattedRead(session, format, args);
  va_end(args);
  return status;
}

// The updater's reply buffer.
inline constexpr std::size_t kReply = 1024;

inline void readReply(visa::Session& session) {
  auto buffer = std::make_unique<char[]>(kReply);
  ViUInt32 count = kReply;
  if (scan(session, "%#t", &count, buffer.get()) != VI_SUCCESS) return;
  if (count > kReply || (count < kReply && buffer[count] != '\0')) std::abort();
}

// One of the four things a fuzz input asks the client to do once its session
// is open: a reply read with "%#t" into the updater's 1024-byte buffer, a
// status byte read, a device clear, a command write. Each checks only what
// no input may break: bounds and the NUL.
inline void runOperation(visa::Session& session, unsigned op) {
  switch (op) {
    case 0: readReply(session); break;
    case 1: {
      ViUInt16 stb = 0;
      if (session.readStatusByte(&stb) == VI_SUCCESS && stb > 255) std::abort();
      break;
    }
    case 2: session.clear(); break;
    default: {
      static constexpr unsigned char kQuery[] = "*IDN?\n";
      std::size_t accepted = 0;
      session.writeBytes(kQuery, sizeof kQuery - 1, true, &accepted);
      if (accepted > sizeof kQuery - 1) std::abort();
    }
  }
}

// The first two bytes of a session fuzzer's input:
//   [0] four operations for runOperation, two bits each
//   [1] bit 0: open the session with the lock; bits 1-2: the read buffer size
struct SessionScript {
  explicit SessionScript(const std::uint8_t* control)
      : operations(control[0]),
        exclusive(control[1] & 1),
        readBuffer(kReadBuffers[(control[1] >> 1) & 3]) {}

  // Runs the operations on a session over the transport the harness opened.
  void run(std::unique_ptr<visa::Transport> link) const {
    visa::Session session(std::move(link), {}, exclusive ? VI_EXCLUSIVE_LOCK : VI_NO_LOCK);
    session.setAttribute(VI_ATTR_TMO_VALUE, 5000);
    session.setBufferSize(VI_READ_BUF, readBuffer);
    for (int i = 0; i < 4; ++i) runOperation(session, (operations >> (2 * i)) & 3);
    session.close();
  }

  static constexpr ViUInt32 kReadBuffers[] = {4096, 1, 13, 1024};
  std::uint8_t operations;
  bool exclusive;
  ViUInt32 readBuffer;
};

}  // namespace benchfw::fuzz

#endif
