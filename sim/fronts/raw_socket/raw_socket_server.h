// The instrument's raw SCPI socket (the usual port 5025): each connection
// is one Session; program messages end with a line feed, responses are sent
// as soon as they are ready. Ports, threads and restarts are the server
// base's (server_base.h).
#ifndef BENCHFW_SIM_FRONTS_RAW_SOCKET_RAW_SOCKET_SERVER_H
#define BENCHFW_SIM_FRONTS_RAW_SOCKET_RAW_SOCKET_SERVER_H

#include <cstdint>
#include <string>

#include "sim/core/instrument.h"
#include "sim/fronts/server_base.h"

namespace benchfw::sim {

class RawSocketServer : public ServerBase {
 public:
  explicit RawSocketServer(Instrument& instrument) : ServerBase(instrument) {}
  ~RawSocketServer() override { stop(); }

  // Binds `address` (IPv4 or IPv6 literal) and `port` (0: a free one).
  bool bind(const std::string& address, std::uint16_t port, std::string* error);
  std::uint16_t port() const { return ServerBase::port(port_); }
  // "127.0.0.1:5025" or "[::1]:5025".
  std::string endpoint() const { return endpointText(address(), port()); }

 private:
  Ending serve(Connection& connection) override;

  int port_ = -1;
};

}  // namespace benchfw::sim

#endif
