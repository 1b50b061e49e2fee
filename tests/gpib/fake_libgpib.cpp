// A stand-in for the GPIB driver's libgpib.so.0, for tests: the calls our
// VISA library makes, with the same names and signatures, acting as the
// controller of the simulated bus that `benchfw-sim --gpib PATH` serves
// (wire/sim_gpib_bus.h). It is built as libgpib.so.0 in a folder of its
// own; a test puts that folder on LD_LIBRARY_PATH, and the library's
// ordinary dlopen finds it there.
//
// Its one setting, read at each ibdev: BENCHFW_FAKE_GPIB_BUS, the path of
// the bus socket (unset or unreachable: ibdev fails with EDVR, as when the
// driver is not loaded). Board 0 is the only board (any other: ENEB).
//
// Built twice: as current releases, with the per-thread accessors
// (ThreadIbsta, ThreadIberr, ThreadIbcnt, ThreadIbcntl) beside the globals,
// and with FAKE_GPIB_GLOBALS_ONLY as older ones, with the globals alone.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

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

// Longer than any wait the bus itself may take for a request's reply.
constexpr int kReplyMarginMs = 5000;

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
int nextUd = 1;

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

// One request to the device the descriptor addresses, and its reply (a
// read's data goes to `in`, at most request.size bytes). False when the bus
// is gone.
bool exchange(Descriptor& d, bus::Request request, const void* out, void* in, bus::Reply* reply) {
  request.primary = d.primary;
  request.secondary = d.secondary;
  request.eosEnabled = (d.eos & REOS) != 0;
  request.eosAllBits = (d.eos & BIN) != 0;
  request.eos = static_cast<std::uint8_t>(d.eos & 0xFF);
  std::uint8_t head[bus::kRequestSize];
  bus::encodeRequest(request, head);
  if (!sendAll(d.fd, head, sizeof head)) return false;
  if (request.op == bus::Op::write &&
      !sendAll(d.fd, static_cast<const std::uint8_t*>(out), request.size))
    return false;
  std::uint8_t replyHead[bus::kReplySize];
  if (!receiveAll(d.fd, replyHead, sizeof replyHead, request.timeoutMs) ||
      !bus::decodeReply(replyHead, reply))
    return false;
  if (request.op == bus::Op::write) return reply->count <= request.size;
  if (request.op != bus::Op::read) return true;
  return reply->count <= request.size &&
         receiveAll(d.fd, static_cast<std::uint8_t*>(in), reply->count, request.timeoutMs);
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

}  // namespace

GPIB_EXPORT int ibdev(int board, int pad, int sad, int tmo, int sendEoi, int eos) {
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
  std::lock_guard lock(tableMutex);
  if (online != 0 || table.erase(ud) == 0) return fail(EARG);
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT int ibtmo(int ud, int code) {
  const auto d = find(ud);
  if (!d || code < 0 || code > 17) return fail(EARG);
  std::lock_guard lock(d->mutex);
  d->timeoutCode = code;
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT int ibeot(int ud, int sendEoi) {
  const auto d = find(ud);
  if (!d) return fail(EARG);
  std::lock_guard lock(d->mutex);
  d->eot = sendEoi != 0;
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT int ibeos(int ud, int eos) {
  const auto d = find(ud);
  if (!d || (eos & ~(REOS | XEOS | BIN | 0xFF))) return fail(EARG);
  std::lock_guard lock(d->mutex);
  d->eos = eos;
  return finish(CMPL, 0, 0);
}

GPIB_EXPORT int ibwrt(int ud, const void* data, long count) {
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

#ifndef FAKE_GPIB_GLOBALS_ONLY
GPIB_EXPORT int ThreadIbsta() { return threadSta; }
GPIB_EXPORT int ThreadIberr() { return threadErr; }
GPIB_EXPORT int ThreadIbcnt() { return static_cast<int>(threadCnt); }
GPIB_EXPORT long ThreadIbcntl() { return threadCnt; }
#endif
