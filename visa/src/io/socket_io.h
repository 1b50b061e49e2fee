// Deadline-bounded TCP helpers shared by every protocol that runs over a
// stream socket (raw SCPI sockets, and the RPC connections of VXI-11).
//
// Every helper waits with poll() against a Deadline, resumes after EINTR,
// never raises SIGPIPE, and maps the socket's errors onto VISA statuses:
//   VI_ERROR_TMO        the deadline passed first
//   VI_ERROR_ABORT      the cancel signal was raised (may be null: none)
//   VI_ERROR_CONN_LOST  the peer closed or reset the connection
//   VI_ERROR_IO         any other socket failure
#ifndef BENCHFW_VISA_SOCKET_IO_H
#define BENCHFW_VISA_SOCKET_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/deadline.h"
#include "io/file_descriptor.h"
#include "visa.h"
#include "wire/gather_write.h"

namespace benchfw::visa {

using wire::ConstBuffer;

class CancelSignal;

// Resolves `host` (IPv4/IPv6 literal or name) and connects to `port` with a
// non-blocking connect, trying each address until one answers, all within
// `timeoutMs`. The socket comes back non-blocking, close-on-exec, with
// TCP_NODELAY set. Any failure: VI_ERROR_RSRC_NFOUND; VI_ERROR_ABORT when
// `cancel` is raised meanwhile.
ViStatus connectWithTimeout(const std::string& host, std::uint16_t port, ViUInt32 timeoutMs,
                            FileDescriptor* out, const CancelSignal* cancel = nullptr);

// Sends every byte of the pieces, in order (wire::sendGather, no copying).
// *sent counts the bytes the kernel took, also on failure. A deadline made
// by Deadline::forEachWait bounds each wait for room on its own.
ViStatus sendAll(int fd, const ConstBuffer* parts, std::size_t count, const Deadline& deadline,
                 const CancelSignal* cancel, std::size_t* sent);

// Receives between 1 and `capacity` bytes, waiting until some arrive.
ViStatus recvSome(int fd, void* data, std::size_t capacity, const Deadline& deadline,
                  const CancelSignal* cancel, std::size_t* got);

// Receives what has already arrived, up to `capacity` bytes, without
// waiting: *got 0 when nothing has.
ViStatus recvWaiting(int fd, void* data, std::size_t capacity, const CancelSignal* cancel,
                     std::size_t* got);

}  // namespace benchfw::visa

#endif
