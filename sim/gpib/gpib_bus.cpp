/*
 * Serves a simulated GPIB bus on a Unix-domain stream socket. An acceptor thread accepts
 * controllers and gives each one a thread. That thread reads fixed-size request heads, plus the
 * payload of a write, runs them against the single configured device address, and answers with a
 * reply head followed by any read data. The device is a shared Session tagged with the instrument
 * generation it was made in. instrumentUp, instrumentDown and renew replace it under mutex_. bind
 * must succeed before start does anything, and stop joins the acceptor, which in turn shuts down
 * and joins every connection.
 */
#include "sim/gpib/gpib_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sim/dialogue_log.h"
#include "sim/polled_read.h"

namespace benchfw::sim {
namespace {

namespace bus = sim_gpib_bus;
using std::chrono::milliseconds;

// How often waits look at stop requests.
constexpr milliseconds kTick{50};
// "No limit" still ends some day: a day is longer than any test or update.
constexpr milliseconds kLongestWait{24 * 60 * 60 * 1000};

// An absent timeout and very long ones both become one day. For example, timeoutMs 5000 gives now
// plus 5 s, while 10^10 ms is capped at 86,400,000 ms.
std::chrono::steady_clock::time_point deadlineOf(const bus::Request& request) {
  const milliseconds wait = request.timeoutMs == bus::kNoTimeout
                                ? kLongestWait
                                : std::min(kLongestWait, milliseconds(request.timeoutMs));
  return std::chrono::steady_clock::now() + wait;
}

}  // namespace

// The device name follows the configured address, e.g. address 7 gives "gpib7".
GpibBus::GpibBus(Instrument& instrument)
    : instrument_(instrument),
      address_(instrument.config().gpibAddress),
      deviceName_("gpib" + std::to_string(address_)) {}

// stop runs first so that every thread using the socket is joined before the descriptor is closed
// and the path removed; the path is only unlinked after a successful bind.
GpibBus::~GpibBus() {
  stop();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
}

bool GpibBus::bind(const std::string& path, std::string* error) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa is zeroed and memcpy copies no terminator, so the path must leave at least one NUL byte at
  // the end of sun_path.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    *error = "--gpib needs a socket path of 1 to " + std::to_string(sizeof sa.sun_path - 1) +
             " characters: " + path;
    return false;
  }
  // stop relies on this event descriptor to wake the acceptor's poll.
  if (wakeup_.fd() < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  struct stat st {};
  // lstat does not follow links, so a symlink is refused as "not a socket". Only an existing
  // socket file is removed, because bind fails on any path that already exists.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "cannot serve a GPIB bus on " + path + ": the file exists and is not a socket";
      return false;
    }
    ::unlink(path.c_str());  // left behind by an earlier run
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Short-circuiting keeps errno from whichever of socket, bind or listen failed, for use in the
  // message.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 16) != 0) {
    *error = "cannot serve a GPIB bus on " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  listenFd_ = fd;
  path_ = path;
  return true;
}

void GpibBus::start() {
  // Calling start again, or before a successful bind, does nothing.
  if (acceptor_.joinable() || listenFd_ < 0) return;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void GpibBus::stop() {
  // The flag is set before the signal, so the woken acceptor sees it and leaves its loop.
  stopping_ = true;
  wakeup_.signal();
  if (acceptor_.joinable()) acceptor_.join();
}

void GpibBus::instrumentDown() {
  std::lock_guard lock(mutex_);
  // An empty Device makes addressed() report no listener. Requests already holding a shared_ptr
  // copy keep their session until they finish.
  device_ = Device{};
}

void GpibBus::instrumentUp() {
  std::lock_guard lock(mutex_);
  // Each life gets a new session stamped with the generation at that moment, so renew can tell a
  // failure of this life from one of an earlier life.
  device_ = Device{std::make_shared<Session>(instrument_, deviceName_, ResponseMode::polled),
                   instrument_.generation()};
}

GpibBus::Device GpibBus::addressed(const bus::Request& request) {
  // Only the configured primary address with no secondary address reaches the device. The copy
  // returned keeps the session alive after the lock is released.
  if (request.primary != address_ || request.secondary != bus::kNoSecondary) return {};
  std::lock_guard lock(mutex_);
  return device_;
}

void GpibBus::renew(const Device& failed) {
  std::lock_guard lock(mutex_);
  // Replaces the session only while the failed one is still installed and the instrument has not
  // restarted. If two requests fail on the same session, the second sees the first one's
  // replacement and does nothing. After instrumentDown the installed session is null, so nothing
  // is renewed either.
  if (device_.session != failed.session || instrument_.generation() != failed.generation) return;
  device_.session = std::make_shared<Session>(instrument_, deviceName_, ResponseMode::polled);
  instrument_.log().line(deviceName_, "back on the bus, input and output forgotten");
}

void GpibBus::waitUntil(Clock::time_point deadline) const {
  while (!stopping_) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    // Sleeping in slices of at most kTick lets stop cut the wait short within about 50 ms. Callers
    // therefore cannot assume the deadline has passed.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kTick));
  }
}

// ---- connections -------------------------------------------------------------

void GpibBus::acceptLoop() {
  while (!stopping_) {
    // The poll timeout makes stopping_ get checked even if no wakeup arrives. Draining the event
    // keeps it from making every later poll return at once.
    pollfd fds[] = {{wakeup_.fd(), POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(kTick.count())) > 0) {
      if (fds[0].revents & POLLIN) wakeup_.drain();
      if (fds[1].revents & POLLIN) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          auto c = std::make_unique<Connection>();
          c->fd = fd;
          c->name = "gpib#" + std::to_string(nextClient_++);
          Connection* conn = c.get();
          // conn stays valid because its unique_ptr is erased only in reapFinished, after the
          // thread is joined.
          c->thread = std::thread([this, conn] { serve(*conn); });
          connections_.push_back(std::move(c));
        }
      }
    }
    // Each finished serve() signals the wakeup, so its thread is joined and its descriptor closed
    // on the next pass.
    reapFinished(false);
  }
  // Shutting down the sockets ends pending receives and sends; then every thread is joined
  // regardless of its finished flag.
  for (auto& c : connections_) shutdown(c->fd, SHUT_RDWR);
  reapFinished(true);
}

void GpibBus::reapFinished(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = **it;
    if (!all && !c.finished) {
      ++it;
      continue;
    }
    // The join comes before close, so the descriptor number cannot be reused while its thread
    // still uses it.
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
    it = connections_.erase(it);
  }
}

bool GpibBus::receiveAll(int fd, std::uint8_t* data, std::size_t size) const {
  // Poll timeouts, EINTR and EAGAIN retry the receive. Stop, peer close and any other error return
  // false, and the caller drops what was received so far. A size of 0 succeeds at once.
  std::size_t got = 0;
  while (got < size) {
    if (stopping_) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    const ssize_t n = recv(fd, data + got, size - got, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void GpibBus::serve(Connection& c) {
  instrument_.log().line(c.name, "descriptor opened");
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> out;
  // Stays as the client close unless a malformed head, a failed send or stop replaces it.
  std::string reason = "closed by the client";
  while (true) {
    std::uint8_t head[bus::kRequestSize];
    if (!receiveAll(c.fd, head, sizeof head)) break;
    bus::Request request;
    bus::Reply reply;
    out.clear();
    // A malformed head still gets a reply with result malformed, but the connection then closes,
    // because the request boundaries that follow are lost.
    const bool wellFormed = bus::decodeRequest(head, &request);
    if (wellFormed && request.op == bus::Op::write) {
      data.resize(request.size);
      if (!receiveAll(c.fd, data.data(), data.size())) break;
    }
    if (wellFormed) {
      handle(request, data, &reply, &out);
    } else {
      reply.result = bus::Result::malformed;
      reason = "malformed request";
    }
    std::uint8_t replyHead[bus::kReplySize];
    bus::encodeReply(reply, replyHead);
    // The second part is empty for everything except reads.
    const wire::ConstBuffer parts[] = {{replyHead, sizeof replyHead}, {out.data(), out.size()}};
    if (!ServerBase::sendAll(c.fd, parts)) {
      reason = "send failed";
      break;
    }
    if (!wellFormed) break;  // out of step: nothing after it can be trusted
  }
  if (stopping_) reason = "simulator stopping";
  instrument_.log().line(c.name, "descriptor closed: " + reason);
  shutdown(c.fd, SHUT_RDWR);
  // The descriptor is closed later by the acceptor's reap, which this signal prompts.
  c.finished = true;
  wakeup_.signal();
}

// ---- what a controller does to an address ----------------------------------

void GpibBus::handle(const bus::Request& request, const std::vector<std::uint8_t>& data,
                     bus::Reply* reply, std::vector<std::uint8_t>* out) {
  // The deadline is taken once, before dispatch, so every wait inside the request counts against
  // the same timeout.
  const auto deadline = deadlineOf(request);
  switch (request.op) {
    case bus::Op::write:
      return write(request, data, reply);
    case bus::Op::read:
      return read(request, deadline, reply, out);
    case bus::Op::serialPoll: {
      const Device device = addressed(request);
      // A live session answers the poll at once. A dead one is renewed, and then the request waits
      // out the timeout like an absent one.
      if (device.session && device.session->alive()) {
        reply->statusByte = device.session->statusByte();
        return;
      }
      if (device.session) renew(device);
      waitUntil(deadline);  // no talker answers the poll
      reply->result = bus::Result::timedOut;
      return;
    }
    case bus::Op::clear: {
      const Device device = addressed(request);
      if (!device.session) {
        reply->result = bus::Result::noListener;
        return;
      }
      // The device clear is passed on without checking that the session is alive.
      device.session->deviceClear();
      return;
    }
  }
}

void GpibBus::write(const bus::Request& request, const std::vector<std::uint8_t>& data,
                    bus::Reply* reply) {
  const Device device = addressed(request);
  if (!device.session) {
    instrument_.log().line(deviceName_, "write to address " + std::to_string(request.primary) +
                                            ": no listener");
    reply->result = bus::Result::noListener;
    return;
  }
  // One parseable line per write: the tests rebuild each message's pieces
  // and where EOI was from these.
  std::string text = "write len=" + std::to_string(data.size()) + " end=" + (request.eoi ? "1" : "0");
  if (!data.empty())
    text += " last=" + DialogueLog::quote(std::string_view(
                           reinterpret_cast<const char*>(&data.back()), 1));
  instrument_.log().line(deviceName_, text);
  // A failed delivery counts as a drop only if the generation did not change. If the instrument
  // restarted meanwhile, the write is reported as fully taken.
  if (!device.session->deliver(data.data(), data.size(), request.eoi) &&
      instrument_.generation() == device.generation) {
    // A fault dropped the device in the middle: the controller finds
    // nobody listening.
    renew(device);
    reply->result = bus::Result::noListener;
    return;
  }
  // Taken, even by a device that restarts because of it and leaves the bus.
  reply->count = static_cast<std::uint32_t>(data.size());
}

void GpibBus::read(const bus::Request& request, Clock::time_point deadline, bus::Reply* reply,
                   std::vector<std::uint8_t>* out) {
  const Device device = addressed(request);
  // Every early return below therefore reports a timeout.
  reply->result = bus::Result::timedOut;
  if (!device.session) {
    waitUntil(deadline);
    return;
  }
  // The requested size is an upper bound that is trimmed to the bytes actually read.
  out->resize(request.size);
  std::optional<std::uint8_t> eos;
  if (request.eosEnabled) eos = request.eos;
  const PolledRead r = readPolled(*device.session, out->data(), out->size(), deadline, eos, stopping_);
  if (r.status == PolledRead::Status::dead) {
    renew(device);
    out->clear();
    // The partial data of a dead session is discarded, and the controller sees a plain timeout
    // after the full wait.
    waitUntil(deadline);
    return;
  }
  out->resize(r.size);
  // The count is reported even when the read timed out. Only an ok status sets done, and end is
  // set if either EOI or the termination character was reported.
  reply->count = static_cast<std::uint32_t>(r.size);
  if (r.status == PolledRead::Status::ok) {
    reply->result = bus::Result::done;
    reply->end = r.end || r.termChar;
  }
}

}  // namespace benchfw::sim
