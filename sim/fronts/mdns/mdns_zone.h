// What the simulator answers for in multicast DNS: its host name
// (NAME.local) and one DNS-SD service instance (NAME) of each service type
// it serves, and the answer to one query for any of it.
//
// Records, as an instrument announces them:
//
//   _services._dns-sd._udp.local PTR  _hislip._tcp.local          (shared)
//   _hislip._tcp.local           PTR  NAME._hislip._tcp.local     (shared)
//   NAME._hislip._tcp.local      SRV  0 0 PORT NAME.local         (unique)
//   NAME._hislip._tcp.local      TXT  "txtvers=1"                 (unique)
//   NAME.local                   A    the address(es)             (unique)
//   NAME.local                   AAAA the address(es)             (unique)
//
// Unique records carry the cache-flush bit, as they are ours alone. Records
// naming a host live 120 s, the others 75 minutes, as multicast DNS
// recommends.
#ifndef BENCHFW_SIM_FRONTS_MDNS_MDNS_ZONE_H
#define BENCHFW_SIM_FRONTS_MDNS_MDNS_ZONE_H

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/mdns.h"

namespace benchfw::sim {

struct MdnsService {
  std::string type;  // "_hislip._tcp"
  std::uint16_t port = 0;
};

// The addresses a response gives for the host name.
struct MdnsAddresses {
  std::vector<in_addr> ipv4;
  std::vector<in6_addr> ipv6;
};

class MdnsZone {
 public:
  static constexpr std::uint32_t kHostTtl = 120;
  static constexpr std::uint32_t kServiceTtl = 4500;
  // The longest TTL a one-shot (legacy) querier is given: it caches like a
  // unicast DNS client and never hears of a change.
  static constexpr std::uint32_t kLegacyTtl = 10;

  // `instance` is one label, also the host's first label.
  MdnsZone(std::string instance, std::vector<MdnsService> services);

  // The response to `query`: the records it asks for, those that go with
  // them in the additional section, less what the querier says it knows.
  // Nothing for a response, a query with an opcode or rcode that is not 0,
  // or one that asks for nothing of ours. A `legacy` querier (one that did
  // not send from port 5353) gets its ID and questions back, no cache-flush
  // bits and short TTLs, as a unicast DNS client expects.
  std::optional<wire::mdns::Message> answer(const wire::mdns::Message& query,
                                            const MdnsAddresses& addresses, bool legacy) const;

  const wire::mdns::Name& hostName() const { return host_; }

 private:
  struct Found {
    std::vector<wire::mdns::Record> answers;
    std::vector<wire::mdns::Record> additionals;
  };
  void lookUp(const wire::mdns::Question& question, const MdnsAddresses& addresses,
              Found* found) const;
  void addressRecords(std::uint16_t type, const MdnsAddresses& addresses,
                      std::vector<wire::mdns::Record>* out) const;
  wire::mdns::Record srv(const MdnsService& service) const;
  wire::mdns::Record txt(const MdnsService& service) const;
  wire::mdns::Name instanceName(const MdnsService& service) const;

  std::string instance_;
  std::vector<MdnsService> services_;
  wire::mdns::Name host_;
};

}  // namespace benchfw::sim

#endif
