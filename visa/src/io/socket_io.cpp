#include "io/socket_io.h"

#include "io/cancel_signal.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace benchfw::visa {
namespace {

bool cancelled(const CancelSignal* cancel) { return cancel && cancel->raised(); }
int cancelFd(const CancelSignal* cancel) { return cancel ? cancel->fd() : -1; }

// Waits until `fd` is ready for `events`. VI_SUCCESS when ready (or when
// the socket reports an error or hang-up: the next call on it tells which).
ViStatus waitFor(int fd, short events, const Deadline& deadline, const CancelSignal* cancel) {
  for (;;) {
    // poll() skips an entry with a negative descriptor: no cancel signal.
    pollfd p[2] = {{fd, events, 0}, {cancelFd(cancel), POLLIN, 0}};
    int n = ::poll(p, 2, deadline.pollMs());
    if (n > 0) return p[1].revents ? VI_ERROR_ABORT : VI_SUCCESS;
    if (n == 0) return VI_ERROR_TMO;
    if (errno != EINTR) return VI_ERROR_IO;
  }
}

ViStatus statusForErrno(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNABORTED:
    case ETIMEDOUT:  // keep-alive or retransmission gave up on the peer
    case EHOSTUNREACH:
    case ENETUNREACH: return VI_ERROR_CONN_LOST;
    default: return VI_ERROR_IO;
  }
}

// ---- name resolution with a bound --------------------------------------------

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const {
    if (list) ::freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

// The resolver's own wait (DNS retries) is not ours to bound, so a name is
// looked up on a helper thread and abandoned at the deadline; the thread
// then finishes on its own and frees what it found.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int result = EAI_FAIL;
  AddrList list;
};

void startLookup(const std::shared_ptr<PendingLookup>& lookup, const std::string& host,
                 const std::string& port) {
  std::thread([lookup, host, port] {
    addrinfo hints = streamHints(AI_NUMERICSERV | AI_ADDRCONFIG);
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::lock_guard lock(lookup->mutex);
    lookup->result = rc;
    lookup->list.reset(rc == 0 ? list : nullptr);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
}

// How often a wait for the resolver looks at the cancel signal.
constexpr auto kLookupSlice = std::chrono::milliseconds(20);

AddrList resolve(const std::string& host, const std::string& port, const Deadline& deadline,
                 const CancelSignal* cancel) {
  addrinfo* found = nullptr;
  addrinfo numeric = streamHints(AI_NUMERICHOST | AI_NUMERICSERV);
  if (::getaddrinfo(host.c_str(), port.c_str(), &numeric, &found) == 0) {
    return AddrList(found);
  }
  auto lookup = std::make_shared<PendingLookup>();
  try {
    startLookup(lookup, host, port);
  } catch (const std::system_error&) {
    return nullptr;  // no thread to spare: the resource cannot be found now
  }
  std::unique_lock lock(lookup->mutex);
  auto finished = [&] { return lookup->finished; };
  while (!finished() && !cancelled(cancel) && !deadline.passed()) {
    const auto left =
        std::chrono::milliseconds(deadline.infinite() ? kLookupSlice.count() : deadline.pollMs());
    lookup->done.wait_for(lock, std::min(left, kLookupSlice), finished);
  }
  if (!lookup->finished || lookup->result != 0) return nullptr;
  return std::move(lookup->list);
}

// One non-blocking connect to one address.
ViStatus connectOne(const addrinfo& a, const Deadline& deadline, const CancelSignal* cancel,
                    FileDescriptor* out) {
  FileDescriptor fd(
      ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
  if (!fd.valid()) return VI_ERROR_RSRC_NFOUND;
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return VI_ERROR_RSRC_NFOUND;
    const ViStatus ready = waitFor(fd.get(), POLLOUT, deadline, cancel);
    if (ready != VI_SUCCESS) return ready == VI_ERROR_ABORT ? ready : VI_ERROR_RSRC_NFOUND;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return VI_ERROR_RSRC_NFOUND;
    }
  }
  // SCPI exchanges are short request/response pairs: Nagle's delay would
  // hold back every small command.
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  *out = std::move(fd);
  return VI_SUCCESS;
}

}  // namespace

ViStatus connectWithTimeout(const std::string& host, std::uint16_t port, ViUInt32 timeoutMs,
                            FileDescriptor* out, const CancelSignal* cancel) {
  Deadline deadline = Deadline::after(timeoutMs);
  AddrList list = resolve(host, std::to_string(port), deadline, cancel);
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    const ViStatus st = connectOne(*a, deadline, cancel, out);
    if (st == VI_SUCCESS || st == VI_ERROR_ABORT) return st;
    if (deadline.passed()) break;
  }
  return cancelled(cancel) ? VI_ERROR_ABORT : VI_ERROR_RSRC_NFOUND;
}

ViStatus sendAll(int fd, const ConstBuffer* parts, std::size_t count, const Deadline& deadline,
                 const CancelSignal* cancel, std::size_t* sent) {
  *sent = 0;
  if (cancelled(cancel)) return VI_ERROR_ABORT;
  const wire::SendWaits waits{deadline.until(), deadline.eachWait(), cancelFd(cancel)};
  const wire::SendOutcome outcome = wire::sendGather(fd, {parts, count}, waits);
  *sent = outcome.sent;
  if (outcome.timedOut) return VI_ERROR_TMO;
  if (outcome.cancelled) return VI_ERROR_ABORT;
  return outcome.error ? statusForErrno(outcome.error) : VI_SUCCESS;
}

ViStatus recvSome(int fd, void* data, std::size_t capacity, const Deadline& deadline,
                  const CancelSignal* cancel, std::size_t* got) {
  *got = 0;
  if (capacity == 0) return VI_SUCCESS;
  for (;;) {
    if (cancelled(cancel)) return VI_ERROR_ABORT;
    ssize_t n = ::recv(fd, data, capacity, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return VI_SUCCESS;
    }
    if (n == 0) return VI_ERROR_CONN_LOST;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return statusForErrno(errno);
    if (ViStatus st = waitFor(fd, POLLIN, deadline, cancel); st != VI_SUCCESS) return st;
  }
}

ViStatus recvWaiting(int fd, void* data, std::size_t capacity, const CancelSignal* cancel,
                     std::size_t* got) {
  *got = 0;
  for (;;) {
    if (cancelled(cancel)) return VI_ERROR_ABORT;
    const ssize_t n = ::recv(fd, data, capacity, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return VI_SUCCESS;
    }
    if (n == 0) return VI_ERROR_CONN_LOST;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? VI_SUCCESS : statusForErrno(errno);
  }
}

}  // namespace benchfw::visa
