// Small helpers shared by the simulator's tests.
#ifndef BENCHFW_TESTS_SIM_SUPPORT_H
#define BENCHFW_TESTS_SIM_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/instrument.h"
#include "sim/fronts/server_base.h"
#include "wire/image_format.h"

namespace benchfw::sim::testing_support {

// A valid placeholder image of `size` bytes for `app` (the layout the
// build's generator writes), with line feeds and NULs in its payload.
inline std::vector<std::uint8_t> makeImage(bool main, std::size_t size, std::uint32_t version) {
  std::vector<std::uint8_t> img(size);
  for (std::size_t i = wire::image::kHeaderSize; i < size; ++i)
    img[i] = static_cast<std::uint8_t>(i % 3 == 0 ? '\n' : i % 3 == 1 ? 0 : i);
  wire::image::writeHeader(img.data(), size, main ? wire::image::App::main : wire::image::App::sub,
                           version);
  return img;
}

// "<command> #9<nine digits><bytes>\n", as the updater sends a download.
inline std::string downloadMessage(const std::string& command,
                                   const std::vector<std::uint8_t>& img) {
  char count[16];
  std::snprintf(count, sizeof count, "%09zu", img.size());
  return command + " #9" + count + std::string(img.begin(), img.end()) + "\n";
}

// (Re)opens *fd as a blocking socket of `type` to address:port (an IPv4 or
// IPv6 literal, the IPv4 loopback by default), every receive bounded by
// 5 s; false when the port refuses (*fd stays open).
inline bool connectLoopback(int* fd, std::uint16_t port, int type = SOCK_STREAM,
                            const char* address = "127.0.0.1") {
  if (*fd >= 0) ::close(*fd);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const bool ipv6 = inet_pton(AF_INET, address, &v4.sin_addr) != 1;
  if (ipv6 && inet_pton(AF_INET6, address, &v6.sin6_addr) != 1) return false;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  *fd = ::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  timeval bound{5, 0};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return ipv6 ? ::connect(*fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0
              : ::connect(*fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
}

// Tries `connect` until it succeeds or `bound` has passed: listening
// follows "up" closely, but not at once.
template <typename Connect>
bool connectWithin(std::chrono::milliseconds bound, Connect connect) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!connect()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs `instrument` with `front` (bound or opened already); true once it
// is up.
template <typename FrontType>
bool startRunning(Instrument& instrument, FrontType& front) {
  instrument.addFront(&front);
  front.start();
  instrument.start();
  return instrument.waitUntilUp(std::chrono::seconds(5));
}

// Takes down what startRunning() started, in order.
template <typename FrontType>
void stopRunning(Instrument& instrument, FrontType& front) {
  instrument.stop();
  instrument.removeFront(&front);
  front.stop();
}

}  // namespace benchfw::sim::testing_support

#endif
