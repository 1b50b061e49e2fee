/*
 * Builds the simulator's multicast DNS responses from records made afresh on each call from the
 * instance label and the service list. answer() rejects anything but a plain query, then runs
 * lookUp() once per question to gather answers and additional records into a Found. It drops
 * answers the querier already holds with enough TTL left, then adds the additionals that are not
 * already answers. addOnce keeps each section free of duplicates, comparing records with the
 * cache-flush bit masked out. Legacy queriers get a unicast-style copy instead.
 */
#include "sim/fronts/mdns/mdns_zone.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace benchfw::sim {
namespace {

namespace mdns = wire::mdns;

// Header flags a responder must find zero before it answers: the opcode
// (standard query only) and the rcode.
constexpr std::uint16_t kOpcodeMask = 0x7800;
constexpr std::uint16_t kRcodeMask = 0x000F;
// A question of class ANY is served like one of class IN (see lookUp).
constexpr std::uint16_t kClassAny = 255;

const mdns::Name kServicesName = {"_services", "_dns-sd", "_udp", "local"};

// The type's labels with "local" appended, as in _hislip._tcp.local.
mdns::Name typeName(const MdnsService& service) {
  mdns::Name name = mdns::fromText(service.type);
  name.push_back("local");
  return name;
}

// Class IN, with the top (cache-flush) bit set only for unique records.
mdns::Record record(mdns::Name name, std::uint16_t type, std::uint32_t ttl, bool unique) {
  mdns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.klass = mdns::kClassIn | (unique ? mdns::kClassTopBit : 0);
  r.ttl = ttl;
  return r;
}

// PTR records are shared, so they never carry the cache-flush bit, and they live kServiceTtl (4500
// s).
mdns::Record pointer(mdns::Name name, mdns::Name target) {
  mdns::Record r = record(std::move(name), mdns::kTypePtr, MdnsZone::kServiceTtl, false);
  r.target = std::move(target);
  return r;
}

// Same name, type, class (without the cache-flush bit) and data.
bool sameRecord(const mdns::Record& a, const mdns::Record& b) {
  // Every data field is compared whatever the type, so fields a type does not use must match too.
  const std::uint16_t classOnly = static_cast<std::uint16_t>(~mdns::kClassTopBit);
  return a.type == b.type && (a.klass & classOnly) == (b.klass & classOnly) &&
         mdns::sameName(a.name, b.name) && mdns::sameName(a.target, b.target) &&
         a.priority == b.priority && a.weight == b.weight && a.port == b.port &&
         a.texts == b.texts && a.address == b.address && a.rawData == b.rawData;
}

bool holds(const std::vector<mdns::Record>& records, const mdns::Record& r) {
  return std::any_of(records.begin(), records.end(),
                     [&](const mdns::Record& k) { return sameRecord(k, r); });
}

// Keeps a section duplicate-free: a PTR question for a type and an SRV question for its instance
// both add the host addresses, which land in the section only once.
void addOnce(std::vector<mdns::Record>* to, mdns::Record r) {
  if (!holds(*to, r)) to->push_back(std::move(r));
}

// A querier lists what it already holds; a record it holds with at least
// half our TTL left is not sent again.
bool knownAnswer(const mdns::Message& query, const mdns::Record& r) {
  // Worked case: an SRV we give with 120 s is left out if the querier lists it with 60 s or more
  // (120 / 2), and sent if it lists 59 s.
  return std::any_of(query.answers.begin(), query.answers.end(),
                     [&](const mdns::Record& k) { return sameRecord(k, r) && k.ttl >= r.ttl / 2; });
}

// A question of type ANY asks for every type.
bool asks(const mdns::Question& q, std::uint16_t type) {
  return q.type == type || q.type == mdns::kTypeAny;
}

}  // namespace

// host_ reads the member instance_, which is declared before it and so already holds the moved-in
// label; reordering the fields would read instance_ before it is built.
MdnsZone::MdnsZone(std::string instance, std::vector<MdnsService> services)
    : instance_(std::move(instance)), services_(std::move(services)), host_{instance_, "local"} {}

// The instance label put in front of the type name, as in NAME._hislip._tcp.local.
mdns::Name MdnsZone::instanceName(const MdnsService& service) const {
  mdns::Name name = typeName(service);
  name.insert(name.begin(), instance_);
  return name;
}

mdns::Record MdnsZone::srv(const MdnsService& service) const {
  // SRV names a host, so it lives kHostTtl (120 s), and it is unique.
  mdns::Record r = record(instanceName(service), mdns::kTypeSrv, kHostTtl, true);
  r.port = service.port;
  r.target = host_;
  return r;
}

mdns::Record MdnsZone::txt(const MdnsService& service) const {
  // DNS-SD wants at least one string; the version of the keys is the one
  // every service type understands.
  mdns::Record r = record(instanceName(service), mdns::kTypeTxt, kServiceTtl, true);
  r.texts = {"txtvers=1"};
  return r;
}

// Any type other than kTypeA yields AAAA records; the bytes are copied as stored in
// in_addr/in6_addr (network order), and a repeated address comes out once.
void MdnsZone::addressRecords(std::uint16_t type, const MdnsAddresses& addresses,
                              std::vector<mdns::Record>* out) const {
  if (type == mdns::kTypeA) {
    for (const in_addr& a : addresses.ipv4) {
      mdns::Record r = record(host_, mdns::kTypeA, kHostTtl, true);
      r.address.resize(sizeof a);
      std::memcpy(r.address.data(), &a, sizeof a);
      addOnce(out, std::move(r));
    }
  } else {
    for (const in6_addr& a : addresses.ipv6) {
      mdns::Record r = record(host_, mdns::kTypeAaaa, kHostTtl, true);
      r.address.resize(sizeof a);
      std::memcpy(r.address.data(), &a, sizeof a);
      addOnce(out, std::move(r));
    }
  }
}

void MdnsZone::lookUp(const mdns::Question& q, const MdnsAddresses& addresses, Found* found) const {
  // The question's top class bit (the unicast-reply request) is masked off before the class is
  // checked; classes other than IN and ANY get nothing.
  const std::uint16_t klass = q.klass & static_cast<std::uint16_t>(~mdns::kClassTopBit);
  if (klass != mdns::kClassIn && klass != kClassAny) return;
  auto& answers = found->answers;
  auto& additionals = found->additionals;
  auto addHost = [&](std::vector<mdns::Record>* to) {
    addressRecords(mdns::kTypeA, addresses, to);
    addressRecords(mdns::kTypeAaaa, addresses, to);
  };
  // Enumerating service types lists each type once, with nothing in the additional section.
  if (mdns::sameName(q.name, kServicesName) && asks(q, mdns::kTypePtr))
    for (const MdnsService& s : services_) addOnce(&answers, pointer(kServicesName, typeName(s)));
  for (const MdnsService& s : services_) {
    // A PTR for a type brings the instance's SRV, TXT and host addresses along, so the querier
    // needs no further round trip.
    if (mdns::sameName(q.name, typeName(s)) && asks(q, mdns::kTypePtr)) {
      addOnce(&answers, pointer(typeName(s), instanceName(s)));
      addOnce(&additionals, srv(s));
      addOnce(&additionals, txt(s));
      addHost(&additionals);
    }
    if (!mdns::sameName(q.name, instanceName(s))) continue;
    if (asks(q, mdns::kTypeSrv)) {
      addOnce(&answers, srv(s));
      addHost(&additionals);
    }
    if (asks(q, mdns::kTypeTxt)) addOnce(&answers, txt(s));
  }
  // Only questions for the host name itself go on from here.
  if (!mdns::sameName(q.name, host_)) return;
  // The addresses asked for are answers; the host's other addresses go
  // along as additional records.
  for (const std::uint16_t type : {mdns::kTypeA, mdns::kTypeAaaa})
    addressRecords(type, addresses, asks(q, type) ? &answers : &additionals);
}

std::optional<mdns::Message> MdnsZone::answer(const mdns::Message& query,
                                              const MdnsAddresses& addresses, bool legacy) const {
  // A response, or any opcode or rcode other than 0, gets nothing.
  if (query.flags & (mdns::kFlagResponse | kOpcodeMask | kRcodeMask)) return std::nullopt;
  Found found;
  for (const mdns::Question& q : query.questions) lookUp(q, addresses, &found);
  mdns::Message response;
  response.flags = mdns::kFlagsResponse;
  for (mdns::Record& r : found.answers)
    if (!knownAnswer(query, r)) response.answers.push_back(std::move(r));
  // Additionals alone are not sent: a TXT question for NAME.local puts both address families in
  // additionals but gives no answer, so the result is nothing.
  if (response.answers.empty()) return std::nullopt;
  for (mdns::Record& r : found.additionals)
    if (!holds(response.answers, r)) response.additionals.push_back(std::move(r));
  // A one-shot resolver matches the reply by ID and questions; a 4500 s PTR goes out with 10 s, a
  // 120 s A with 10 s.
  if (legacy) {
    response.id = query.id;
    response.questions = query.questions;
    for (auto* section : {&response.answers, &response.additionals})
      for (mdns::Record& r : *section) {
        r.klass &= static_cast<std::uint16_t>(~mdns::kClassTopBit);
        r.ttl = std::min(r.ttl, kLegacyTtl);
      }
  }
  return response;
}

}  // namespace benchfw::sim
