// A stand-in for the GPIB driver's libgpib.so.0, for tests: the calls our
// VISA library makes, with the same names and signatures, acting as the
// controller of the simulated bus that `benchfw-sim --gpib PATH` serves
// (wire/sim_gpib_bus.h). It is built as libgpib.so.0 in a folder of its
// own; a test puts that folder on LD_LIBRARY_PATH, and the library's
// ordinary dlopen finds it there.
//
// Its settings, from the environment: BENCHFW_FAKE_GPIB_BUS, the path of
// the bus socket, read at each ibdev and listener check (unset or
// unreachable: the call fails with EDVR, as when the driver is not
// loaded); BENCHFW_FAKE_GPIB_BOARD_PAD, the board's own primary address
// as ibask reports it (default 0). Board 0 is the only board (ibdev on any
// other: ENEB); as in the driver, board descriptors are the board numbers
// 0..15 and device descriptors come after them.
//
// For the tests, beside the driver's calls: fake_gpib_calls() counts the
// driver's calls made so far, and fake_gpib_stall_checks_from(pad) makes
// every listener check (ibln) at that primary address or above hang until
// it is called again with -1 (a driver stuck in a call);
// fake_gpib_stalled_checks() counts the checks that have hung.
//
// Built twice: as current releases, with the per-thread accessors
// (ThreadIbsta, ThreadIberr, ThreadIbcnt, ThreadIbcntl) beside the globals,
// and with FAKE_GPIB_GLOBALS_ONLY as older ones, with the globals alone.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wire/sim_gpib_bus.h"

#define GPIB_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((visibility("default"))) volatile int ibsta;
__attribute__((visibility("default"))) volatile int iberr;
__attribute__((visibility("default"))) volatile int ibcnt;
__attribute__((visibility("default"))) volatile long ibcntl;
}

namespace {

namespace bus = benchfw::wire::sim_gpib_bus;
using Clock = std::chrono::steady_clock;

constexpr int ERR = 0x8000;
constexpr int TIMO = 0x4000;
constexpr int END = 0x2000;
constexpr int CMPL = 0x0100;
constexpr int EDVR = 0;
constexpr int ENOL = 2;
constexpr int EARG = 4;
constexpr int EABO = 6;
constexpr int ENEB = 7;
// ibeos flags (NI-488 / linux-gpib): REOS ends a read on the EOS byte,
// XEOS sends EOI with it on writes, BIN compares all 8 bits of it (without
// BIN the driver compares the low 7).
constexpr int REOS = 0x0400;
constexpr int XEOS = 0x0800;
constexpr int BIN = 0x1000;

// ibask options and ibln's secondary address arguments (NI-488 / linux-gpib).
constexpr int IbaPAD = 0x1;
constexpr int IbaSAD = 0x2;
constexpr int IbaTMO = 0x3;
constexpr int NO_SAD = 0;
constexpr int ALL_SAD = -1;

// Longer than any wait the bus itself may take for a request's reply.
constexpr int kReplyMarginMs = 5000;
// The board, and the first descriptor a device gets: the driver keeps
// descriptors 0..15 for its boards.
constexpr int kBoard = 0;
constexpr int kFirstDeviceUd = 16;
// The board's time-out code until ibtmo changes it: T3s, the driver's default.
constexpr int kBoardDefaultTimeout = 12;
// How long a stalled listener check hangs at most when nobody lets it go,
// so that a test that forgets to does not hang its suite.
constexpr std::chrono::seconds kLongestStall{60};

// Each time-out code's wait in milliseconds, rounded up; code 0: no limit.
constexpr std::uint32_t kCodeMs[] = {
    bus::kNoTimeout, 1,     1,      1,      1,      1, 3, 10, 30, 100, 300, 1000, 3000,
    10000,           30000, 100000, 300000, 1000000};

thread_local int threadSta = 0;
thread_local int threadErr = 0;
thread_local long threadCnt = 0;

int finish(int sta, int err, long count) {
  threadSta = sta;
  threadErr = err;
  threadCnt = count;
  ibsta = sta;
  iberr = err;
  ibcntl = count;
  ibcnt = static_cast<int>(count);
  return sta;
}

int fail(int err, long count = 0) { return finish(ERR | CMPL, err, count); }

struct Descriptor {
  std::mutex mutex;  // one call at a time
  int fd = -1;
  std::uint8_t primary = 0;
  std::uint8_t secondary = bus::kNoSecondary;
  int timeoutCode = 0;
  bool eot = true;
  int eos = 0;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::mutex tableMutex;
std::map<int, std::shared_ptr<Descriptor>> table;
int nextUd = kFirstDeviceUd;

// Board 0: its time-out, and its own connection to the bus for listener
// checks, made at the first one and again whenever the bus's path changed.
struct Board {
  std::mutex mutex;
  int timeoutCode = kBoardDefaultTimeout;
  int fd = -1;
  std::string path;
};
Board theBoard;

std::atomic<long> calls{0};

// fake_gpib_stall_checks_from: listener checks at this primary address or
// above hang while it is set (-1: none).
std::mutex stallMutex;
std::condition_variable stallChanged;
int stallFrom = -1;
std::atomic<long> stalledChecks{0};

void countCall() { calls.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<Descriptor> find(int ud) {
  std::lock_guard lock(tableMutex);
  const auto it = table.find(ud);
  return it == table.end() ? nullptr : it->second;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size, std::uint32_t waitMs) {
  const int pollMs = waitMs == bus::kNoTimeout ? -1 : static_cast<int>(waitMs) + kReplyMarginMs;
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, pollMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One request on a connection to the bus, and its reply (a read's data goes
// to `in`, at most request.size bytes). False when the bus is gone.
bool transact(int fd, const bus::Request& request, const void* out, void* in, bus::Reply* reply) {
  std::uint8_t head[bus::kRequestSize];
  bus::encodeRequest(request, head);
  if (!sendAll(fd, head, sizeof head)) return false;
  if (request.op == bus::Op::write &&
      !sendAll(fd, static_cast<const std::uint8_t*>(out), request.size))
    return false;
  std::uint8_t replyHead[bus::kReplySize];
  if (!receiveAll(fd, replyHead, sizeof replyHead, request.timeoutMs) ||
      !bus::decodeReply(replyHead, reply))
    return false;
  if (request.op == bus::Op::write) return reply->count <= request.size;
  if (request.op != bus::Op::read) return true;
  return reply->count <= request.size &&
         receiveAll(fd, static_cast<std::uint8_t*>(in), reply->count, request.timeoutMs);
}

// One request to the device the descriptor addresses.
bool exchange(Descriptor& d, bus::Request request, const void* out, void* in, bus::Reply* reply) {
  request.primary = d.primary;
  request.secondary = d.secondary;
  request.eosEnabled = (d.eos & REOS) != 0;
  request.eosAllBits = (d.eos & BIN) != 0;
  request.eos = static_cast<std::uint8_t>(d.eos & 0xFF);
  return transact(d.fd, request, out, in, reply);
}

// The status of a reply that did not complete.
int failed(const bus::Reply& reply, long count) {
  switch (reply.result) {
    case bus::Result::noListener: return fail(ENOL, count);
    case bus::Result::timedOut: return finish(ERR | TIMO | CMPL, EABO, count);
    default: return fail(EARG, count);
  }
}

int connectToBus(int* fd) {
  const char* path = std::getenv("BENCHFW_FAKE_GPIB_BUS");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (!path || std::strlen(path) >= sizeof sa.sun_path) return ENOENT;
  std::strcpy(sa.sun_path, path);
  *fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) return errno;
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int error = errno;
    ::close(*fd);
    return error;
  }
  return 0;
}

// Board 0's connection, for the bus BENCHFW_FAKE_GPIB_BUS names now; 0 or
// the errno of a failed connect. Called with theBoard.mutex held.
int boardConnection() {
  const char* path = std::getenv("BENCHFW_FAKE_GPIB_BUS");
  if (theBoard.fd >= 0 && path && theBoard.path == path) return 0;
  if (theBoard.fd >= 0) ::close(theBoard.fd);
  theBoard.fd = -1;
  if (const int error = connectToBus(&theBoard.fd); error != 0) {
    theBoard.fd = -1;
    return error;
  }
  theBoard.path = path;
  return 0;
}

// Hangs while fake_gpib_stall_checks_from covers `pad`, at most kLongestStall.
void stallIfAsked(int pad) {
  std::unique_lock lock(stallMutex);
  if (stallFrom < 0 || pad < stallFrom) return;
  stalledChecks.fetch_add(1);
  stallChanged.wait_for(lock, kLongestStall, [&] { return stallFrom < 0 || pad < stallFrom; });
}

// Whether a device listens at `pad` (and `sad`, 0..30, or none), asked on
// the board's connection: 1 yes, 0 no, -1 the bus is gone.
int listens(int pad, std::uint8_t sad) {
  bus::Request request;
  request.op = bus::Op::findListener;
  request.primary = static_cast<std::uint8_t>(pad);
  request.secondary = sad;
  request.timeoutMs = kCodeMs[theBoard.timeoutCode];
  bus::Reply reply;
  if (!transact(theBoard.fd, request, nullptr, nullptr, &reply)) {
    ::close(theBoard.fd);
    theBoard.fd = -1;
    return -1;
  }
  return reply.result == bus::Result::done ? 1 : 0;
}

}  // namespace

GPIB_EXPORT int ibdev(int board, int pad, int sad, int tmo, int sendEoi, int eos) {
  countCall();
  if (board != 0) return fail(ENEB), -1;
  if (pad < 0 || pad > 30 || (sad != 0 && (sad < 0x60 || sad > 0x7E)) || tmo < 0 || tmo > 17)
    return fail(EARG), -1;
  auto d = std::make_shared<Descriptor>();
  if (const int error = connectToBus(&d->fd); error != 0) {
    d->fd = -1;
    return fail(EDVR, error), -1;
  }
  d->primary = static_cast<std::uint8_t>(pad);
  d->secondary = sad == 0 ? bus::kNoSecondary : static_cast<std::uint8_t>(sad - 0x60);
  d->timeoutCode = tmo;
  d->eot = sendEoi != 0;
  d->eos = eos;
  std::lock_guard lock(tableMutex);
  const int ud = nextUd++;
  table.emplace(ud, std::move(d));
  finish(CMPL, 0, 0);
  return ud;
}

GPIB_EXPORT int ibonl(int ud, int online) {
  countCall();
  std::lock_guard lock(tableMutex);
  if (online != 0 || table.erase(ud) == 0) return fail(EARG);
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT int ibtmo(int ud, int code) {
  countCall();
  if (code < 0 || code > 17) return fail(EARG);
  if (ud == kBoard) {
    std::lock_guard lock(theBoard.mutex);
    theBoard.timeoutCode = code;
    return finish(CMPL, 0, 0);
  }
  const auto d = find(ud);
  if (!d) return fail(EARG);
  std::lock_guard lock(d->mutex);
  d->timeoutCode = code;
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT int ibeot(int ud, int sendEoi) {
  countCall();
  const auto d = find(ud);
  if (!d) return fail(EARG);
  std::lock_guard lock(d->mutex);
  d->eot = sendEoi != 0;
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT int ibeos(int ud, int eos) {
  countCall();
  const auto d = find(ud);
  if (!d || (eos & ~(REOS | XEOS | BIN | 0xFF))) return fail(EARG);
  std::lock_guard lock(d->mutex);
  d->eos = eos;
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT int ibwrt(int ud, const void* data, long count) {
  countCall();
  const auto d = find(ud);
  if (!d || count < 0) return fail(EARG);
  std::lock_guard lock(d->mutex);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  long done = 0;
  do {
    bus::Request request;
    request.op = bus::Op::write;
    request.timeoutMs = kCodeMs[d->timeoutCode];
    request.size = static_cast<std::uint32_t>(std::min<long>(count - done, bus::kMaxTransfer));
    request.eoi = d->eot && done + request.size == count;
    bus::Reply reply;
    if (!exchange(*d, request, bytes + done, nullptr, &reply)) return fail(EDVR, done);
    done += reply.count;
    if (reply.result != bus::Result::done) return failed(reply, done);
  } while (done < count);
  return finish(CMPL, 0, done);
}

GPIB_EXPORT int ibrd(int ud, void* data, long count) {
  countCall();
  const auto d = find(ud);
  if (!d || count < 0) return fail(EARG);
  std::lock_guard lock(d->mutex);
  auto* bytes = static_cast<std::uint8_t*>(data);
  long done = 0;
  // One time-out for the whole call, however many requests it takes.
  const std::uint32_t timeoutMs = kCodeMs[d->timeoutCode];
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (done < count) {
    bus::Request request;
    request.op = bus::Op::read;
    request.timeoutMs = timeoutMs;
    if (timeoutMs != bus::kNoTimeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      request.timeoutMs = static_cast<std::uint32_t>(std::max<long long>(left.count(), 0));
    }
    request.size = static_cast<std::uint32_t>(std::min<long>(count - done, bus::kMaxTransfer));
    bus::Reply reply;
    if (!exchange(*d, request, nullptr, bytes + done, &reply)) return fail(EDVR, done);
    done += reply.count;
    if (reply.result != bus::Result::done) return failed(reply, done);
    if (reply.end) return finish(CMPL | END, 0, done);
  }
  return finish(CMPL, 0, done);
}

// A serial poll or a device clear: one request, no data.
static int command(int ud, bus::Op op, char* statusByte) {
  countCall();
  const auto d = find(ud);
  if (!d) return fail(EARG);
  std::lock_guard lock(d->mutex);
  bus::Request request;
  request.op = op;
  request.timeoutMs = kCodeMs[d->timeoutCode];
  bus::Reply reply;
  if (!exchange(*d, request, nullptr, nullptr, &reply)) return fail(EDVR);
  if (reply.result != bus::Result::done) return failed(reply, 0);
  if (statusByte) *statusByte = static_cast<char>(reply.statusByte);
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT int ibrsp(int ud, char* statusByte) {
  if (!statusByte) return fail(EARG);
  return command(ud, bus::Op::serialPoll, statusByte);
}

GPIB_EXPORT int ibclr(int ud) { return command(ud, bus::Op::clear, nullptr); }

// The board's own primary address and time-out; a device descriptor's
// address and time-out.
GPIB_EXPORT int ibask(int ud, int option, int* value) {
  countCall();
  if (!value) return fail(EARG);
  if (ud == kBoard) {
    const char* pad = std::getenv("BENCHFW_FAKE_GPIB_BOARD_PAD");
    std::lock_guard lock(theBoard.mutex);
    switch (option) {
      case IbaPAD: *value = pad ? std::atoi(pad) : 0; break;
      case IbaSAD: *value = 0; break;
      case IbaTMO: *value = theBoard.timeoutCode; break;
      default: return fail(EARG);
    }
    return finish(CMPL, 0, 0);
  }
  const auto d = find(ud);
  if (!d) return fail(EARG);
  std::lock_guard lock(d->mutex);
  switch (option) {
    case IbaPAD: *value = d->primary; break;
    case IbaSAD: *value = d->secondary == bus::kNoSecondary ? 0 : 0x60 + d->secondary; break;
    case IbaTMO: *value = d->timeoutCode; break;
    default: return fail(EARG);
  }
  return finish(CMPL, 0, 0);
}

// A listener check on board 0 (a device descriptor stands for its board):
// at the primary address alone (NO_SAD), at one secondary address (0x60 +
// n), or at any of them (ALL_SAD).
GPIB_EXPORT int ibln(int ud, int pad, int sad, short* foundListener) {
  countCall();
  if ((ud != kBoard && !find(ud)) || !foundListener || pad < 0 || pad > 30 ||
      (sad != NO_SAD && sad != ALL_SAD && (sad < 0x60 || sad > 0x7E)))
    return fail(EARG);
  stallIfAsked(pad);
  std::lock_guard lock(theBoard.mutex);
  if (const int error = boardConnection(); error != 0) return fail(EDVR, error);
  int found = 0;
  if (sad == ALL_SAD) {
    for (int s = 0; s <= 30 && found == 0; ++s) found = listens(pad, static_cast<std::uint8_t>(s));
  } else {
    found = listens(pad, sad == NO_SAD ? bus::kNoSecondary : static_cast<std::uint8_t>(sad - 0x60));
  }
  if (found < 0) return fail(EDVR);
  *foundListener = static_cast<short>(found);
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT long fake_gpib_calls() { return calls.load(); }

GPIB_EXPORT void fake_gpib_stall_checks_from(int pad) {
  {
    std::lock_guard lock(stallMutex);
    stallFrom = pad;
  }
  stallChanged.notify_all();
}

GPIB_EXPORT long fake_gpib_stalled_checks() { return stalledChecks.load(); }

#ifndef FAKE_GPIB_GLOBALS_ONLY
GPIB_EXPORT int ThreadIbsta() { return threadSta; }
GPIB_EXPORT int ThreadIberr() { return threadErr; }
GPIB_EXPORT int ThreadIbcnt() { return static_cast<int>(threadCnt); }
GPIB_EXPORT long ThreadIbcntl() { return threadCnt; }
#endif
