// The instrument's VXI-11 service: a portmapper (TCP and UDP, usually port
// 111) that points at the core channel, and the core channel itself (TCP,
// an ephemeral port unless one is asked for).
//
// Like the raw socket, it follows the instrument (server_base.h): while the
// instrument is down every TCP port is bound but not listening (refused at
// once), UDP queries go unanswered, and every connection of the earlier life
// is dropped. One thread per connection answers its calls in order.
//
// A client looking for instruments sends GETPORT to a broadcast address,
// which a UDP socket bound to one unicast address never hears. Bound to an
// IPv4 address of an interface that broadcasts, the portmapper therefore
// also listens on the wildcard address (the port shared with other
// simulators on other addresses of the machine, each getting its copy of a
// broadcast), takes only the broadcasts of its own interface there, and
// answers from its unicast socket, so that the client learns the
// instrument's own address from the reply.
#ifndef BENCHFW_SIM_FRONTS_VXI11_VXI11_SERVER_H
#define BENCHFW_SIM_FRONTS_VXI11_VXI11_SERVER_H

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/core/instrument.h"
#include "sim/fronts/server_base.h"
#include "sim/fronts/vxi11/vxi11_calls.h"
#include "sim/fronts/vxi11/vxi11_options.h"

namespace benchfw::sim {

class Vxi11Server : public ServerBase {
 public:
  Vxi11Server(Instrument& instrument, const Vxi11Options& options);
  ~Vxi11Server() override { stop(); }

  // Binds the portmapper and core ports on `address` (IPv4 or IPv6 literal).
  bool bind(const std::string& address, std::string* error);
  std::uint16_t portmapperPort() const {
    return portmap_ < 0 ? options_.portmapperPort : port(portmap_);
  }
  std::uint16_t corePort() const { return core_ < 0 ? options_.corePort : port(core_); }

 private:
  Ending serve(Connection& connection) override;
  void datagramArrived(int index) override;
  void listenForBroadcasts(const std::string& address);
  bool broadcastIsOurs(in_addr to, unsigned interface) const;
  // The portmapper's answer to a datagram, or nothing for what is not a
  // call to it; false when there is nothing to send.
  bool answer(std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>* out);

  const Vxi11Options options_;
  Vxi11Shared shared_;
  int portmap_ = -1;
  int portmapUdp_ = -1;
  int portmapBroadcast_ = -1;  // the wildcard socket, when there is one
  in_addr unicast_{};
  int core_ = -1;
};

}  // namespace benchfw::sim

#endif
