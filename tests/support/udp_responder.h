// A scripted UDP peer on a loopback address for as long as this lives: for
// each datagram that reaches it, it records the datagram and sends back to
// its source whatever the script makes of it (any number of datagrams,
// none included). Stands in for the portmappers that answer a broadcast
// and the mDNS responders that answer a one-shot query.
#ifndef BENCHFW_TESTS_SUPPORT_UDP_RESPONDER_H
#define BENCHFW_TESTS_SUPPORT_UDP_RESPONDER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchfw::test {

class UdpResponder {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Script = std::function<std::vector<Bytes>(const Bytes& request)>;

  // `address`: any of 127.0.0.0/8, so that answers can come from hosts of
  // their own; the port is an ephemeral one.
  UdpResponder(const std::string& address, Script script)
      : address_(address), script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t length = sizeof sa;
    if (fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpResponder() {
    if (thread_.joinable()) {
      const char stop = 0;
      [[maybe_unused]] ssize_t n = ::write(stop_[1], &stop, 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  std::vector<Bytes> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      sockaddr_storage source{};
      socklen_t length = sizeof source;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&source), &length);
      if (n < 0) continue;
      const Bytes request(buffer.begin(), buffer.begin() + n);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(request);
      }
      for (const Bytes& answer : script_(request)) {
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&source),
                 length);
      }
    }
  }

  std::string address_;
  Script script_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

}  // namespace benchfw::test

#endif
