/*
 * Serves the instrument as a GPIB device over a Unix stream socket on one thread. serveLoop polls
 * a wakeup descriptor, the listening socket and every accepted connection; serveOne reads a
 * fixed-size request header, plus data for a write, and answers with a reply header and any bytes
 * read before it takes the next request. handle dispatches each op, and every op finds its device
 * through addressed(), which copies device_ under mutex_. instrumentUp, instrumentDown and renew
 * replace that device. Every wait runs in kTick slices so that stop() ends it, and start does
 * nothing until bind has succeeded.
 */
#include "sim/fronts/gpib/gpib_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sim/core/dialogue_log.h"
#include "sim/core/faults.h"
#include "sim/core/polled_read.h"

namespace benchfw::sim {
namespace {

namespace bus = wire::sim_gpib_bus;
using std::chrono::milliseconds;

// How often waits look at stop requests.
constexpr milliseconds kTick{50};
// "No limit" still ends some day: a day is longer than any test or update.
constexpr milliseconds kLongestWait{24 * 60 * 60 * 1000};

// kNoTimeout becomes a day, and any longer time-out is cut to a day: 3000 gives now plus 3 s,
// while 100000000 ms (about 28 h) becomes 86400000 ms.
std::chrono::steady_clock::time_point deadlineOf(const bus::Request& request) {
  const milliseconds wait = request.timeoutMs == bus::kNoTimeout
                                ? kLongestWait
                                : std::min(kLongestWait, milliseconds(request.timeoutMs));
  return std::chrono::steady_clock::now() + wait;
}

}  // namespace

// With no secondary address given, secondary_ holds kNoSecondary, and addressed() compares
// requests against that value. device_ starts empty, so the device is off the bus until
// instrumentUp.
GpibBus::GpibBus(Instrument& instrument, std::optional<std::uint8_t> secondaryAddress)
    : instrument_(instrument),
      address_(instrument.config().gpibAddress),
      secondary_(secondaryAddress.value_or(bus::kNoSecondary)),
      deviceName_("gpib" + std::to_string(address_)) {}

// The serve thread polls listenFd_, so it is joined before the descriptor is closed. The socket
// file is removed only when bind succeeded.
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
  // sa is zero-filled and the path must be shorter than sun_path, so the memcpy below always
  // leaves a terminating NUL.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    *error = "--gpib needs a socket path of 1 to " + std::to_string(sizeof sa.sun_path - 1) +
             " characters: " + path;
    return false;
  }
  // The wakeup descriptor is checked before anything is created, so this failure leaves nothing to
  // undo.
  if (wakeup_.fd() < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  struct stat st {};
  // lstat does not follow a symbolic link, and only an existing socket is unlinked; any other file
  // makes bind fail.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "cannot serve a GPIB bus on " + path + ": the file exists and is not a socket";
      return false;
    }
    ::unlink(path.c_str());  // left behind by an earlier run
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // errno still holds the failing call's error when the message is built; the descriptor is closed
  // on every failure path.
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
  // Does nothing while the thread already runs or before a successful bind.
  if (thread_.joinable() || listenFd_ < 0) return;
  thread_ = std::thread([this] { serveLoop(); });
}

void GpibBus::stop() {
  // stopping_ is set before the wakeup, so the loop sees it once poll returns; the join happens
  // only if start ran, so a second call is harmless.
  stopping_ = true;
  wakeup_.signal();
  if (thread_.joinable()) thread_.join();
}

void GpibBus::instrumentDown() {
  std::lock_guard lock(mutex_);
  // An empty Device makes writes and clears find no listener and makes reads and serial polls wait
  // out their time-out.
  device_ = Device{};
}

void GpibBus::instrumentUp() {
  std::lock_guard lock(mutex_);
  // The generation recorded here lets renew tell a failure in this life from one in an earlier
  // life.
  device_ = Device{std::make_shared<Session>(instrument_, deviceName_, ResponseMode::polled),
                   instrument_.generation()};
}

GpibBus::Device GpibBus::addressed(const bus::Request& request) {
  // Both addresses are const, so they are compared without the lock; a mismatch gives the same
  // empty Device as a device off the bus.
  if (request.primary != address_ || request.secondary != secondary_) return {};
  std::lock_guard lock(mutex_);
  return device_;
}

void GpibBus::renew(const Device& failed) {
  std::lock_guard lock(mutex_);
  // Renews only if device_ still holds the failed session in the same generation; otherwise a
  // restart or an earlier renew already installed a fresh session, which must not be thrown away.
  if (device_.session != failed.session || instrument_.generation() != failed.generation) return;
  device_.session = std::make_shared<Session>(instrument_, deviceName_, ResponseMode::polled);
  instrument_.log().line(deviceName_, "back on the bus, input and output forgotten");
}

void GpibBus::waitUntil(Clock::time_point deadline) const {
  // Sleeps in slices of at most kTick; a deadline 120 ms away sleeps 50, 50, then 20 ms, and
  // stop() cuts the wait short.
  while (!stopping_) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kTick));
  }
}

// ---- descriptors -------------------------------------------------------------

void GpibBus::serveLoop() {
  struct Client {
    int fd;
    std::string name;  // "gpib#3", for the log
  };
  std::vector<Client> clients;
  unsigned next = 1;
  std::vector<pollfd> fds;
  while (!stopping_) {
    // The set is rebuilt every round because clients change: slot 0 is the wakeup, slot 1 the
    // listener, and slot i+2 is client i.
    fds.assign({{wakeup_.fd(), POLLIN, 0}, {listenFd_, POLLIN, 0}});
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // A time-out or an error, EINTR included, just loops back to check stopping_.
    if (poll(fds.data(), fds.size(), static_cast<int>(kTick.count())) <= 0) continue;
    if (fds[0].revents & POLLIN) wakeup_.drain();
    // Requests first, each answered in full before the next: one transfer
    // on the bus at a time.
    for (std::size_t i = clients.size(); i-- > 0;) {
      // The loop runs backwards so that erasing client i leaves the clients still to visit at
      // their fds[i+2] slots. Any event, hang-up or error included, goes to serveOne, whose
      // receive then ends the connection.
      if (!fds[i + 2].revents) continue;
      if (!serveOne(clients[i].fd, clients[i].name)) {
        instrument_.log().line(clients[i].name, "descriptor closed");
        ::close(clients[i].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        // Balances the admitClient that let this connection in.
        instrument_.clientLeft();
      }
    }
    if (fds[1].revents & POLLIN) {
      // A connection accepted here is first polled in the next round; a failed accept still uses
      // up a name number.
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      const std::string name = "gpib#" + std::to_string(next++);
      if (fd >= 0 && !instrument_.admitClient()) {
        instrument_.log().line(name, "refused: " + std::to_string(instrument_.config().maxClients) +
                                         " clients served already");
        ::close(fd);
      } else if (fd >= 0) {
        clients.push_back({fd, name});
        instrument_.log().line(name, "descriptor opened");
      }
    }
  }
  for (const Client& c : clients) {
    ::close(c.fd);
    // Each connection still open at stop gives back its admission.
    instrument_.clientLeft();
  }
}

bool GpibBus::receiveAll(int fd, std::uint8_t* data, std::size_t size) const {
  std::size_t got = 0;
  while (got < size) {
    // Besides peer close and real errors, only stop() ends the wait: a silent peer keeps the bus
    // thread here indefinitely.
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

bool GpibBus::serveOne(int fd, const std::string& name) {
  std::uint8_t head[bus::kRequestSize];
  // A connection that closes before sending a whole header ends here without a reply.
  if (!receiveAll(fd, head, sizeof head)) return false;
  bus::Request request;
  bus::Reply reply;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> out;
  const bool wellFormed = bus::decodeRequest(head, &request);
  // Only a write carries data after the header, and for a write request.size counts that data.
  if (wellFormed && request.op == bus::Op::write) {
    data.resize(request.size);
    if (!receiveAll(fd, data.data(), data.size())) return false;
  }
  if (wellFormed) {
    handle(request, data, &reply, &out);
  } else {
    instrument_.log().line(name, "malformed request");
    // The reply still goes out, and returning false afterwards drops the connection.
    reply.result = bus::Result::malformed;
  }
  std::uint8_t replyHead[bus::kReplySize];
  bus::encodeReply(reply, replyHead);
  const wire::ConstBuffer parts[] = {{replyHead, sizeof replyHead}, {out.data(), out.size()}};
  // After a malformed request nothing that follows can be trusted.
  return ServerBase::sendAll(fd, parts) && wellFormed;
}

// ---- what a controller does to an address ----------------------------------

void GpibBus::handle(const bus::Request& request, const std::vector<std::uint8_t>& data,
                     bus::Reply* reply, std::vector<std::uint8_t>* out) {
  // Computed once, so every wait inside this op counts against the same time-out.
  const auto deadline = deadlineOf(request);
  switch (request.op) {
    case bus::Op::write: return write(request, data, reply);
    case bus::Op::read: return read(request, deadline, reply, out);
    case bus::Op::serialPoll: {
      const Device device = addressed(request);
      // A live device whose poll is held past the deadline times out, a live device otherwise
      // answers with its status byte, and a dead session is renewed while this poll still times
      // out.
      if (device.session && device.session->alive() && !pollAnsweredBefore(deadline)) {
        reply->result = bus::Result::timedOut;
        return;
      }
      if (device.session && device.session->alive()) {
        reply->statusByte = device.session->statusByte();
        return;
      }
      if (device.session) renew(device);
      waitUntil(deadline);  // no talker answers the poll
      reply->result = bus::Result::timedOut;
      return;
    }
    case bus::Op::findListener: return findListener(request, reply);
    case bus::Op::clear: {
      const Device device = addressed(request);
      // Only presence is checked, not whether the session is alive.
      if (!device.session) {
        reply->result = bus::Result::noListener;
        return;
      }
      device.session->deviceClear();
      return;
    }
  }
}

// The delay-reply fault on *STB? holds the serial poll back too. A bus
// has no late reply: the device answers within the controller's time-out
// or the poll ends unanswered.
bool GpibBus::pollAnsweredBefore(Clock::time_point deadline) {
  const ResponseFault fault = instrument_.faults().serialPoll();
  // Without the fault the poll is answered at once. With a 1 s time-out, a 300 ms delay waits 300
  // ms and answers, while a 2 s delay waits the full 1 s and fails.
  if (!fault.never && fault.delay.count() == 0) return true;
  instrument_.log().line(deviceName_, heldBackText("serial poll", fault));
  const auto due = Clock::now() + fault.delay;
  if (fault.never || due > deadline) {
    waitUntil(deadline);
    return false;
  }
  waitUntil(due);
  // A stop during the delay counts as unanswered.
  return !stopping_;
}

// A device on the bus holds NDAC once addressed to listen; being addressed
// changes nothing in it: its input and output stay as they were.
void GpibBus::findListener(const bus::Request& request, bus::Reply* reply) {
  if (!addressed(request).session) {
    reply->result = bus::Result::noListener;
    return;
  }
  instrument_.log().line(deviceName_, "listener check: present");
}

void GpibBus::write(const bus::Request& request, const std::vector<std::uint8_t>& data,
                    bus::Reply* reply) {
  const Device device = addressed(request);
  if (!device.session) {
    instrument_.log().line(deviceName_,
                           "write to address " + std::to_string(request.primary) + ": no listener");
    reply->result = bus::Result::noListener;
    return;
  }
  // One parseable line per write: the tests rebuild each message's pieces
  // and where EOI was from these.
  std::string text =
      "write len=" + std::to_string(data.size()) + " end=" + (request.eoi ? "1" : "0");
  // A zero-length write logs len=0 and no last byte.
  if (!data.empty())
    text += " last=" +
            DialogueLog::quote(std::string_view(reinterpret_cast<const char*>(&data.back()), 1));
  instrument_.log().line(deviceName_, text);
  // If the write itself restarted the instrument, the generation has changed, so the new session
  // from instrumentUp stands and the bytes count as taken.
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
  // Stays timedOut unless readPolled reports ok.
  reply->result = bus::Result::timedOut;
  if (!device.session) {
    waitUntil(deadline);
    return;
  }
  // The buffer is sized to what the controller asked for and shrunk to what was read.
  out->resize(request.size);
  std::optional<std::uint8_t> eos;
  if (request.eosEnabled) eos = request.eos;
  // The controller compares the EOS byte, on the 7 bits a GPIB driver
  // compares unless the request asks for all 8 (ibeos with BIN).
  const std::uint8_t eosBits = request.eosAllBits ? 0xFF : 0x7F;
  const PolledRead r =
      readPolled(*device.session, out->data(), out->size(), deadline, eos, stopping_, eosBits);
  // The partial data is discarded and the controller waits out its time-out as if no talker were
  // there.
  if (r.status == PolledRead::Status::dead) {
    renew(device);
    out->clear();
    waitUntil(deadline);
    return;
  }
  out->resize(r.size);
  // Set even on a timed-out read, so the controller gets the bytes that arrived before its
  // time-out.
  reply->count = static_cast<std::uint32_t>(r.size);
  if (r.status == PolledRead::Status::ok) {
    reply->result = bus::Result::done;
    // END is reported for EOI as well as for a matched EOS byte.
    reply->end = r.end || r.termChar;
  }
}

}  // namespace benchfw::sim
