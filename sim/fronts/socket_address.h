// The one parser of the addresses the simulator's ports are bound to, and
// the way it names the addresses it sees.
#ifndef BENCHFW_SIM_FRONTS_SOCKET_ADDRESS_H
#define BENCHFW_SIM_FRONTS_SOCKET_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace benchfw::sim {

union SocketAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
  sockaddr_storage storage;
};

// An IPv4 or IPv6 literal and a port; false when `text` is neither.
bool parseAddress(const std::string& text, std::uint16_t port, SocketAddress* out,
                  socklen_t* length);

// "127.0.0.1:40122" or "[::1]:40122".
std::string addressText(const SocketAddress& address);
// The same for an address literal as given and a port.
std::string endpointText(const std::string& address, std::uint16_t port);

// The port a socket is bound to; 0 when it cannot tell.
std::uint16_t boundPort(int fd);

}  // namespace benchfw::sim

#endif
