/*
 * Converts between address text and the SocketAddress union. parseAddress fills the union from an
 * IPv4 or IPv6 literal and a port, addressText and endpointText print an address with its port in
 * host order, and boundPort reads back the port a bound socket got.
 */
#include "sim/fronts/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace benchfw::sim {

bool parseAddress(const std::string& text, std::uint16_t port, SocketAddress* out,
                  socklen_t* length) {
  std::memset(out, 0, sizeof *out);
  // IPv4 is tried first, so "::1" fails here and is taken as IPv6 below; the memset leaves every
  // other field, such as the IPv6 scope, at zero.
  if (inet_pton(AF_INET, text.c_str(), &out->v4.sin_addr) == 1) {
    out->v4.sin_family = AF_INET;
    out->v4.sin_port = htons(port);
    *length = sizeof out->v4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &out->v6.sin6_addr) == 1) {
    out->v6.sin6_family = AF_INET6;
    out->v6.sin6_port = htons(port);
    *length = sizeof out->v6;
    return true;
  }
  return false;
}

std::string addressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.any.sa_family == AF_INET) {
    inet_ntop(AF_INET, &address.v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.v4.sin_port));
  }
  if (address.any.sa_family == AF_INET6)
    inet_ntop(AF_INET6, &address.v6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(address.v6.sin6_port));
}

std::string endpointText(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::uint16_t boundPort(int fd) {
  SocketAddress bound;
  socklen_t length = sizeof bound;
  // 0 both when getsockname fails and for a family other than these two.
  if (getsockname(fd, &bound.any, &length) != 0) return 0;
  if (bound.any.sa_family == AF_INET) return ntohs(bound.v4.sin_port);
  if (bound.any.sa_family == AF_INET6) return ntohs(bound.v6.sin6_port);
  return 0;
}

}  // namespace benchfw::sim
