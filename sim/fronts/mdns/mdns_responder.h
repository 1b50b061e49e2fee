// The simulator's multicast DNS responder (benchfw-sim --mdns NAME): it
// answers, on UDP port 5353, the queries of a client looking for
// instruments with the services this simulator serves (mdns_zone.h).
//
// Several responders share port 5353 on one machine (other simulators, the
// system's own), so every socket takes the port with SO_REUSEADDR and
// SO_REUSEPORT, and each sees every multicast query:
//
//  * one socket per family on the wildcard address receives the queries
//    sent to 224.0.0.251 or ff02::fb, with their destination and interface
//    (IP_PKTINFO); it has joined the group on the interface of the
//    simulator's address (every interface when bound to the wildcard) and
//    hears no group another socket joined (IP_MULTICAST_ALL off);
//  * bound to one address, a socket on that address takes the queries sent
//    to it by unicast, which the system hands to the most specific socket.
//
// Who gets the answer, as multicast DNS has it: a querier that did not
// send from port 5353 is a one-shot (legacy) resolver, answered by unicast
// with its ID and questions; a query whose questions all ask for a unicast
// reply (QU), or one sent by unicast, is answered to its source; any other
// by multicast on the interface it came in on. Responses, malformed
// messages and queries for nothing of ours get nothing, and nothing is
// answered while the instrument is down, as a restarting instrument is
// silent.
#ifndef BENCHFW_SIM_FRONTS_MDNS_MDNS_RESPONDER_H
#define BENCHFW_SIM_FRONTS_MDNS_MDNS_RESPONDER_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/instrument.h"
#include "sim/fronts/mdns/mdns_zone.h"
#include "sim/fronts/server_base.h"
#include "sim/fronts/socket_address.h"

namespace benchfw::sim {

class MdnsResponder {
 public:
  MdnsResponder(Instrument& instrument, const std::string& instance,
                std::vector<MdnsService> services);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Takes port 5353 for the simulator's `address` (an IPv4 or IPv6
  // literal) and joins the groups; false with *error set when the port or
  // the IPv4 group cannot be had. IPv6 is served where it is available.
  bool bind(const std::string& address, std::string* error);
  // Starts the responder's thread; stop() joins it (idempotent).
  void start();
  void stop();

  // "bench-a.local", and the groups joined, for the line at start.
  std::string description() const;

 private:
  // One datagram as it came: from whom, to what, on which interface.
  struct Arrival {
    int fd = -1;
    SocketAddress from{};
    socklen_t fromLength = 0;
    unsigned interface = 0;
    bool toGroup = false;
  };

  bool openGroupSocket(int family, std::string* error);
  bool openUnicastSocket(std::string* error);
  std::vector<unsigned> groupInterfaces(int family) const;
  void loop();
  void receive(int fd);
  bool takes(const Arrival& arrival) const;
  MdnsAddresses addressesFor(const Arrival& arrival) const;
  void respond(const wire::mdns::Message& query, const Arrival& arrival);
  bool send(const std::vector<std::uint8_t>& bytes, const Arrival& arrival, bool multicast);
  void log(const wire::mdns::Message& query, const Arrival& arrival,
           const wire::mdns::Message& response, bool legacy, bool multicast);

  Instrument& instrument_;
  MdnsZone zone_;
  std::string address_;
  SocketAddress bound_{};  // the simulator's address; the wildcard when it is one
  bool wildcard_ = false;
  unsigned interface_ = 0;  // the interface of the address (0: wildcard)
  int group4_ = -1;
  int group6_ = -1;
  int unicast_ = -1;
  std::vector<std::string> joined_;  // "224.0.0.251 on eth0"
  Wakeup wakeup_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace benchfw::sim

#endif
