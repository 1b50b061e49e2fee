// A loopback port that behaves like a silent host for as long as this
// lives: it listens with a backlog of one connection, already taken by a
// connection nobody accepts, so Linux drops every further SYN and a connect
// waits as it would for a host that is down or behind a dropping firewall.
// (A refusing port, by contrast, answers at once.)
#ifndef BENCHFW_TESTS_SUPPORT_SILENT_PORT_H
#define BENCHFW_TESTS_SUPPORT_SILENT_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace benchfw::test {

class SilentPort {
 public:
  // `port` 0: an ephemeral one.
  explicit SilentPort(std::uint16_t port = 0)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    socklen_t length = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
      return;
    // The one connection the backlog holds, left unaccepted.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
        errno != EINPROGRESS)
      return;
    pollfd p{filler_, POLLOUT, 0};
    if (::poll(&p, 1, 5000) == 1 && !(p.revents & (POLLERR | POLLHUP))) port_ = ntohs(sa.sin_port);
  }
  ~SilentPort() {
    ::close(filler_);
    ::close(listener_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // 0 when the port could not be set up.
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace benchfw::test

#endif
