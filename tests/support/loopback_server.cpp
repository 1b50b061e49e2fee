/*
 * Runs a TCP server on a kernel-chosen loopback port: an acceptor thread polls the listening
 * socket together with an eventfd and starts one worker thread per connection, which runs the
 * handler on that socket. Workers close their socket and count themselves finished under the
 * mutex, and waitForFinishedHandlers waits on that count through the condition variable.
 * Destruction wakes the acceptor through the eventfd, shuts down the connections still open so
 * blocked handlers return, and joins every thread. The free helpers read exact counts, lines or
 * all input up to EOF, send fully, wait until output is acknowledged and count open descriptors.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace benchfw::test {

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0, so bind picks a free port, which getsockname then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || wakeFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback server setup failed");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once port_ and both descriptors are ready.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The acceptor is joined first, so no connection can be added while the others are being shut
  // down.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // shutdown rather than close: the handler's reads return EOF, and its worker still closes the
    // descriptor itself.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::string LoopbackServer::resource() const {
  return "TCPIP0::127.0.0.1::" + std::to_string(port_) + "::SOCKET";
}

// Set on the listening socket, so it has to happen before the client connects to affect the
// accepted socket.
void LoopbackServer::setReceiveBuffer(int bytes) {
  ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    // The mutex is still held here, so the worker's erase cannot run before its fd is in
    // connections_.
    workers_.emplace_back([this, fd] {
      handler_(fd);
      // The instrument hangs up: a FIN, or a reset if input is left unread.
      std::lock_guard done(mutex_);
      std::erase(connections_, fd);
      ::close(fd);
      ++finishedCount_;
      finished_.notify_all();
    });
  }
}

bool LoopbackServer::waitForFinishedHandlers(int n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return finished_.wait_for(lock, bound, [&] { return finishedCount_ >= n; });
}

std::string readBytes(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is EOF, so fewer than n bytes come back when the peer closes early.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string readLine(int fd) {
  std::string line;
  // Reads one byte at a time so nothing past the line feed is consumed; the line keeps its '\n'
  // unless EOF comes first.
  for (char c = 0; c != '\n';) {
    std::string one = readBytes(fd, 1);
    if (one.empty()) break;
    c = one[0];
    line += c;
  }
  return line;
}

std::string readToEof(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return all;
    all.append(buf, static_cast<std::size_t>(r));
  }
}

void sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    ssize_t r = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(r));
  }
}

bool waitUntilDelivered(int fd, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int unacknowledged = 0;
    // On a Linux TCP socket TIOCOUTQ reports bytes the peer has not yet acknowledged.
    if (::ioctl(fd, TIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    ::poll(nullptr, 0, 1);  // re-check the condition shortly
  }
}

void Signal::raise() {
  std::lock_guard lock(mutex_);
  raised_ = true;
  cv_.notify_all();
}

bool Signal::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // raised_ is never reset, so once raise has run every later wait returns true at once.
  return cv_.wait_for(lock, bound, [&] { return raised_; });
}

int openDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

}  // namespace benchfw::test
