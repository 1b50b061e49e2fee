#include "sim/fronts/server_base.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

namespace benchfw::sim {
namespace {

// How often the acceptor looks at the instrument and at stop requests.
constexpr int kAcceptTickMs = 200;
// The longest instrumentDown() waits for the acceptor to catch up.
constexpr std::chrono::seconds kCatchUpBound{2};
// A client that takes no bytes for this long is given up on.
constexpr std::chrono::milliseconds kSendStall{10000};
// How long a port is not polled after accept failed for want of resources:
// the pending client stays readable, so polling at once would spin.
constexpr std::chrono::milliseconds kAcceptPause{200};

using Clock = std::chrono::steady_clock;

// accept failures that leave the client queued (the port stays readable):
// anything but a client that went away meanwhile or an interruption.
bool leavesClientQueued(int error) {
  return error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNABORTED;
}

}  // namespace

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::signal() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void Wakeup::drain() {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

ServerBase::ServerBase(Instrument& instrument) : instrument_(instrument) {}

ServerBase::~ServerBase() {
  stop();
  for (const Port& p : ports_)
    if (p.fd >= 0) ::close(p.fd);
}

bool ServerBase::useAddress(const std::string& address, std::string* error) {
  SocketAddress parsed;
  socklen_t length = 0;
  if (!parseAddress(address, 0, &parsed, &length)) {
    *error = "not an IPv4 or IPv6 address: " + address;
    return false;
  }
  if (wakeup_.fd() < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  address_ = address;
  return true;
}

// A fresh socket bound to the port, not listening: refused.
bool ServerBase::rebind(Port& port) {
  if (port.fd >= 0) ::close(port.fd);
  port.listening = false;
  port.fd = -1;
  SocketAddress sa;
  socklen_t length = 0;
  if (!parseAddress(port.anyIpv4 ? "0.0.0.0" : address_, port.port, &sa, &length)) {
    errno = EINVAL;
    return false;
  }
  const int fd = ::socket(sa.any.sa_family, port.type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if ((port.anyIpv4 && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) ||
      ::bind(fd, &sa.any, length) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  port.fd = fd;
  // A free port is picked once; every later socket (after each restart)
  // takes the same number, so the ports stay put for the whole run.
  if (port.port == 0) port.port = boundPort(port.fd);
  return true;
}

int ServerBase::addStreamPort(std::uint16_t number, const std::string& kind) {
  Port port{SOCK_STREAM, number, kind};
  if (!rebind(port)) return -1;
  ports_.push_back(port);
  return static_cast<int>(ports_.size() - 1);
}

int ServerBase::addDatagramPort(std::uint16_t number, bool anyIpv4) {
  Port port{SOCK_DGRAM, number, "udp"};
  port.anyIpv4 = anyIpv4;
  if (!rebind(port)) return -1;
  ports_.push_back(port);
  return static_cast<int>(ports_.size() - 1);
}

void ServerBase::start() {
  if (acceptor_.joinable()) return;
  started_ = true;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void ServerBase::stop() {
  stopping_ = true;
  wakeup_.signal();
  servedChanged_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
}

void ServerBase::instrumentDown() {
  const std::uint64_t generation = instrument_.generation();
  wakeup_.signal();
  std::unique_lock<std::mutex> lock(servedMutex_);
  servedChanged_.wait_for(lock, kCatchUpBound, [&] {
    return stopping_ || !started_ || (servedGeneration_ == generation && !servedUp_);
  });
}

void ServerBase::instrumentUp() { wakeup_.signal(); }

bool ServerBase::sendAll(int fd, std::span<const wire::ConstBuffer> parts) {
  return wire::sendGather(fd, parts, wire::SteadyClock::now() + kSendStall).ok();
}

void ServerBase::acceptLoop() {
  std::vector<pollfd> fds;
  std::vector<int> polled;  // the port behind each pollfd after the wake-up's
  while (!stopping_) {
    followInstrument();
    fds.assign(1, {wakeup_.fd(), POLLIN, 0});
    polled.clear();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const Port& p = ports_[i];
      if (p.type == SOCK_STREAM && (!p.listening || p.pausedUntil > now)) continue;
      fds.push_back({p.fd, POLLIN, 0});
      polled.push_back(static_cast<int>(i));
    }
    const int ready = poll(fds.data(), fds.size(), pollTimeoutMs());
    // Finished connections first, so that their places are free for the
    // clients about to be accepted.
    reapFinished(false);
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) wakeup_.drain();
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (!(fds[k + 1].revents & POLLIN)) continue;
      const int index = polled[k];
      if (ports_[index].type == SOCK_DGRAM)
        datagramArrived(index);
      else
        acceptOne(ports_[index]);
    }
  }
  for (auto& c : connections_) c->dropRequested = true;
  reapFinished(true);
}

// Mirrors the instrument: refused while it is down, every connection of an
// earlier life dropped once the ports refuse, listening again once it is up.
void ServerBase::followInstrument() {
  const bool up = instrument_.isUp();
  const std::uint64_t generation = instrument_.generation();
  std::unique_lock<std::mutex> served(servedMutex_);
  if (!up || generation != servedGeneration_) {
    for (Port& p : ports_)
      if (p.listening) rebind(p);
    if (generation != servedGeneration_) {
      // Only connections of an earlier life: one accepted since the
      // instrument came back is a client that already reconnected.
      for (auto& c : connections_)
        if (c->generation != generation) c->dropRequested = true;
      servedGeneration_ = generation;
    }
  }
  bool nowListening = false;
  if (up) {
    for (Port& p : ports_) {
      if (p.type != SOCK_STREAM || p.listening) continue;
      if (p.fd < 0 && !rebind(p)) continue;  // tried again on the next tick
      p.listening = listen(p.fd, 16) == 0;
      nowListening = nowListening || p.listening;
    }
  }
  servedUp_ = false;
  for (const Port& p : ports_) servedUp_ = servedUp_ || p.listening;
  served.unlock();
  servedChanged_.notify_all();
  if (nowListening && onListening_) onListening_();
}

// The tick, or sooner when a paused port is due to be polled again.
int ServerBase::pollTimeoutMs() const {
  auto timeout = std::chrono::milliseconds(kAcceptTickMs);
  const auto now = Clock::now();
  for (const Port& p : ports_) {
    if (p.pausedUntil <= now) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.pausedUntil - now);
    timeout = std::min(timeout, left + std::chrono::milliseconds(1));
  }
  return static_cast<int>(timeout.count());
}

int ServerBase::acceptConnection(int listenFd, SocketAddress* peer, socklen_t* length) {
  return accept4(listenFd, &peer->any, length, SOCK_CLOEXEC);
}

std::thread ServerBase::startConnectionThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

void ServerBase::acceptOne(Port& port) {
  SocketAddress peer;
  socklen_t length = sizeof peer;
  const int fd = acceptConnection(port.fd, &peer, &length);
  if (fd < 0) {
    acceptFailed(port, errno);
    return;
  }
  if (!instrument_.isUp()) {
    ::close(fd);
    return;
  }
  const std::string peerText = addressText(peer);
  if (!instrument_.admitClient()) {
    refuse(fd, port, peerText,
           std::to_string(instrument_.config().maxClients) + " clients served already");
    return;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Listed before its thread starts, so that nothing can fail between the
  // start and the listing and leave a thread on a freed connection.
  bool listed = false;
  try {
    connections_.push_back(std::make_unique<Connection>());
    listed = true;
    Connection& c = *connections_.back();
    c.fd = fd;
    c.generation = instrument_.generation();
    c.name = port.kind + "#" + std::to_string(nextClient_++);
    c.peer = peerText;
    c.thread = startConnectionThread([this, conn = &c] { run(*conn); });
  } catch (const std::exception& e) {
    // Out of threads or memory: this client is turned away, the others
    // are served as before.
    if (listed) connections_.pop_back();
    instrument_.clientLeft();
    refuse(fd, port, peerText, std::string("cannot start its thread: ") + e.what());
    reportShortage(port, std::string("cannot start connection threads: ") + e.what() +
                             "; turning clients away until one starts");
    return;
  }
  if (port.shortReported) {
    port.shortReported = false;
    instrument_.log().line(port.kind, "serving new connections again");
  }
}

void ServerBase::acceptFailed(Port& port, int error) {
  if (!leavesClientQueued(error)) return;
  port.pausedUntil = Clock::now() + kAcceptPause;
  reportShortage(port, std::string("cannot accept connections: ") + std::strerror(error) +
                           "; trying again every " + std::to_string(kAcceptPause.count()) + " ms");
}

// Once per shortage, however often it strikes: in the log and on standard
// error, where whoever runs the simulator sees it.
void ServerBase::reportShortage(Port& port, const std::string& text) {
  if (port.shortReported) return;
  port.shortReported = true;
  instrument_.log().line(port.kind, text);
  std::fprintf(stderr, "benchfw-sim: %s port %u: %s\n", port.kind.c_str(), unsigned{port.port},
               text.c_str());
}

void ServerBase::refuse(int fd, const Port& port, const std::string& peer, const std::string& why) {
  instrument_.log().line(port.kind, "refused a connection from " + peer + ": " + why);
  ::close(fd);
}

bool ServerBase::readable(int fd) {
  // An interrupted poll counts as a quiet tick, as a timed-out one does.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kConnectionTickMs) > 0;
}

ServerBase::Received ServerBase::receiveSome(int fd, void* into, std::size_t room) {
  if (!readable(fd)) return {Received::Kind::quiet};
  // Not blocking: a wake-up with nothing to take must not hold the
  // connection past its drop requests.
  const ssize_t n = recv(fd, into, room, MSG_DONTWAIT);
  if (n > 0) return {Received::Kind::data, static_cast<std::size_t>(n)};
  if (n == 0) return {Received::Kind::closed};
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {Received::Kind::retry};
  return {Received::Kind::failed, 0, errno};
}

ServerBase::Ending ServerBase::receiveEnded(const Received& received) {
  if (received.kind == Received::Kind::closed) return {"closed by the client"};
  return {std::string("receive failed: ") + std::strerror(received.error)};
}

void ServerBase::busy(Connection& connection) { connection.quietSince = Clock::now(); }

std::optional<ServerBase::Ending> ServerBase::idle(const Connection& connection) const {
  const auto limit = instrument_.config().idleTimeout;
  if (limit.count() <= 0 || Clock::now() - connection.quietSince < limit) return std::nullopt;
  return Ending{"idle for " + std::to_string(limit.count()) + " ms"};
}

void ServerBase::run(Connection& c) {
  const Ending ending = serve(c);
  // Logged before the client can see the end, so that whoever reads the
  // log once the connection is gone finds why.
  instrument_.log().line(c.name, "connection closed: " + ending.reason);
  if (ending.reset) {
    // Closed at once with a zero linger time, the connection is aborted:
    // the client gets a reset, not an orderly end.
    const linger abort{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(c.fd);
    c.fd = -1;
  } else {
    // The acceptor closes the descriptor after joining; shutting it down
    // here already tells the client.
    shutdown(c.fd, SHUT_RDWR);
  }
  c.finished = true;
  wakeup_.signal();
}

// Joins the threads of finished connections (of all of them when `all`,
// which the caller makes finish first) and closes their descriptors.
void ServerBase::reapFinished(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = **it;
    if (!all && !c.finished) {
      ++it;
      continue;
    }
    if (c.thread.joinable()) c.thread.join();
    if (c.fd >= 0) ::close(c.fd);  // a reset closes its own at once
    instrument_.clientLeft();
    it = connections_.erase(it);
  }
}

}  // namespace benchfw::sim
