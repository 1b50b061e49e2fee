// Instruments that announce themselves by mDNS, found for viFindRsrc by one
// query per call that the three TCPIP rows share.
//
// The query is one-shot: sent from an ephemeral port, not 5353, to the mDNS
// group on each interface, so that responders answer by unicast to that
// port and this needs no listener on 5353 (which a system's mDNS daemon
// would hold). It asks for the PTR records of the service types
// instruments announce; a responder answers with the instances' PTR, and
// usually with their SRV (port and host), TXT and the host's A and AAAA
// records beside them. What is missing after an answer (an instance's SRV,
// a host's address) is asked for once, while the call still listens.
//
// A name is made from the host's address, not its name: the library opens
// a resource without an mDNS resolver on the machine.
#ifndef BENCHFW_VISA_TRANSPORTS_MDNS_BROWSE_H
#define BENCHFW_VISA_TRANSPORTS_MDNS_BROWSE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "io/deadline.h"
#include "transports/discovery_targets.h"
#include "transports/registry.h"
#include "wire/mdns.h"

namespace benchfw::visa {

enum class MdnsServiceType : std::uint8_t {
  vxi11,    // _vxi-11._tcp
  hislip,   // _hislip._tcp
  scpiRaw,  // _scpi-raw._tcp
  lxi,      // _lxi._tcp: an LXI instrument, reached over VXI-11
};

struct MdnsService {
  MdnsServiceType type = MdnsServiceType::vxi11;
  // Numeric: "10.0.0.5", "2001:db8::5", "fe80::1%eth0".
  std::string host;
  std::uint16_t port = 0;
};

// The resource name viFindRsrc lists for a service: TCPIP0::<host>::inst0::INSTR
// for VXI-11 and LXI, ::hislip0::INSTR (",port" when not 4880) for HiSLIP,
// ::<port>::SOCKET for raw SCPI. Empty when it would not parse.
std::string resourceNameFor(const MdnsService& service);

// What the answers of one browse have said, kept within bounds whatever
// arrives: at most kMaxEntries instances, SRV records and hosts, a few
// addresses each. Records that name none of the service types, goodbyes
// (TTL 0) and records of other classes are passed over.
class MdnsAnswers {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxAddresses = 4;  // of each family, per host

  // Takes one reply's answers and additional records. `zone`: the interface
  // the reply came in on, which a link-local IPv6 address needs to be
  // reached (empty: unknown, and such an address is not used).
  void take(const wire::mdns::Message& reply, const std::string& zone);
  // Questions for what is still missing and was not asked for yet: an
  // instance's SRV, its host's A and AAAA.
  std::vector<wire::mdns::Question> followUps();
  // The instances with a port and an address, in the order they came;
  // an IPv4 address before an IPv6 one.
  std::vector<MdnsService> services() const;

 private:
  struct Instance {
    wire::mdns::Name name;
    MdnsServiceType type;
    bool srvAsked = false;
  };
  struct Srv {
    std::uint16_t port = 0;
    wire::mdns::Name target;
  };
  struct Host {
    std::vector<std::string> ipv4, ipv6;
  };
  void takePtr(const wire::mdns::Record& r);
  void takeSrv(const wire::mdns::Record& r);
  void takeAddress(const wire::mdns::Record& r, const std::string& zone);

  std::vector<Instance> instances_;
  std::set<std::string> instanceKeys_;
  std::map<std::string, Srv> srvs_;   // by instance
  std::set<std::string> srvTargets_;  // the hosts they name
  std::map<std::string, Host> hosts_;
  std::set<std::string> hostsAsked_;
};

// The first question of a browse: the PTR records of every service type.
wire::mdns::Message mdnsBrowseQuery(std::uint16_t id);

// One browse: the query to every target, then the answers (and the
// questions they leave open) until `deadline`. Nothing is asked when there
// is no target.
std::vector<MdnsService> browseMdns(std::span<const UdpTarget> targets, const Deadline& deadline);

// The browse of one viFindRsrc, shared by its TCPIP rows: the first row to
// ask starts it on a thread of its own, every row waits for its end.
class MdnsBrowse {
 public:
  MdnsBrowse() = default;
  MdnsBrowse(const MdnsBrowse&) = delete;
  MdnsBrowse& operator=(const MdnsBrowse&) = delete;

  // Starts the browse of mdnsTargets() until `deadline`, unless a row has.
  void start(const Deadline& deadline);
  // Starts it if need be, then waits for what it found: until it ends,
  // which it does at `deadline`.
  std::vector<MdnsService> services(const Deadline& deadline);

 private:
  void run(Deadline deadline);

  std::mutex mutex_;
  std::condition_variable finished_;
  bool started_ = false;
  bool done_ = false;
  std::vector<MdnsService> found_;
  std::jthread thread_;  // last: joined before the rest goes
};

// Appends the names of the services of `types` that the request's browse
// found; nothing when the request has no browse (its expression could
// match no TCPIP name).
void appendMdnsNames(const FindRequest& request, std::initializer_list<MdnsServiceType> types,
                     std::vector<std::string>* out);

}  // namespace benchfw::visa

#endif
