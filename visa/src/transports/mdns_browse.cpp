#include "transports/mdns_browse.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "transports/tcpip_name.h"
#include "wire/hislip.h"

namespace benchfw::visa {

namespace {

namespace mdns = wire::mdns;
using mdns::Name;

struct ServiceTypeName {
  MdnsServiceType type;
  std::array<const char*, 3> labels;
};
// The order the browse asks in.
constexpr ServiceTypeName kServiceTypes[] = {
    {MdnsServiceType::vxi11, {"_vxi-11", "_tcp", "local"}},
    {MdnsServiceType::hislip, {"_hislip", "_tcp", "local"}},
    {MdnsServiceType::scpiRaw, {"_scpi-raw", "_tcp", "local"}},
    {MdnsServiceType::lxi, {"_lxi", "_tcp", "local"}},
};
constexpr std::size_t kServiceLabels = 3;

// Questions in one follow-up query: 16 names of at most 255 bytes stay far
// inside the largest message.
constexpr std::size_t kQuestionsPerQuery = 16;
// A row waits this long past the deadline for the browse to hand over what
// it found (it stops listening at the deadline, then only copies a list).
constexpr auto kHandOverGrace = std::chrono::milliseconds(250);
// The opcode and response code in a header's flags: answers to a standard
// query carry zero in both.
constexpr std::uint16_t kOpcodeMask = 0x7800;
constexpr std::uint16_t kRcodeMask = 0x000F;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A name as a map key: labels in lower case, each behind its length (a
// label may hold dots, so no separator would do).
std::string nameKey(const Name& name) {
  std::string key;
  for (const std::string& label : name) {
    key += static_cast<char>(label.size());
    for (char c : label) key += lowerAscii(c);
  }
  return key;
}

Name serviceName(const ServiceTypeName& s) { return Name(s.labels.begin(), s.labels.end()); }

// The service type whose instance `name` is: one label, then the type.
const ServiceTypeName* instanceType(const Name& name) {
  if (name.size() != kServiceLabels + 1) return nullptr;
  const Name suffix(name.begin() + 1, name.end());
  for (const ServiceTypeName& s : kServiceTypes) {
    if (mdns::sameName(suffix, serviceName(s))) return &s;
  }
  return nullptr;
}

const ServiceTypeName* serviceType(const Name& name) {
  for (const ServiceTypeName& s : kServiceTypes) {
    if (mdns::sameName(name, serviceName(s))) return &s;
  }
  return nullptr;
}

bool usable(const mdns::Record& r) {
  return (r.klass & ~mdns::kClassTopBit) == mdns::kClassIn && r.ttl != 0;
}

template <class F>
void eachRecord(const mdns::Message& reply, std::uint16_t type, F f) {
  for (const auto* section : {&reply.answers, &reply.additionals}) {
    for (const mdns::Record& r : *section) {
      if (r.type == type && usable(r)) f(r);
    }
  }
}

void addOnce(std::vector<std::string>* list, std::string value) {
  if (list->size() >= MdnsAnswers::kMaxAddresses) return;
  if (std::find(list->begin(), list->end(), value) == list->end())
    list->push_back(std::move(value));
}

// The host part of a name for an address record's bytes; empty when the
// address cannot be reached from here (a link-local one without its zone).
std::string hostFor(const mdns::Record& r, const std::string& zone) {
  char text[INET6_ADDRSTRLEN] = {};
  if (r.type == mdns::kTypeA) {
    if (!::inet_ntop(AF_INET, r.address.data(), text, sizeof text)) return {};
    return text;
  }
  in6_addr address{};
  std::memcpy(&address, r.address.data(), sizeof address);
  if (!::inet_ntop(AF_INET6, &address, text, sizeof text)) return {};
  if (IN6_IS_ADDR_LINKLOCAL(&address)) return zone.empty() ? std::string() : text + ("%" + zone);
  return text;
}

// The interface a reply came in on, for a link-local address in it.
std::string zoneOf(const sockaddr_storage& source) {
  if (source.ss_family != AF_INET6) return {};
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&source);
  char name[IF_NAMESIZE] = {};
  if (sin6->sin6_scope_id == 0 || !::if_indextoname(sin6->sin6_scope_id, name)) return {};
  return name;
}

bool isAnswer(const mdns::Message& m, std::uint16_t id) {
  // Answers to a one-shot query carry its ID; a responder that answers as
  // it would a multicast query sends zero.
  return (m.flags & mdns::kFlagResponse) && !(m.flags & (kOpcodeMask | kRcodeMask)) &&
         (m.id == id || m.id == 0);
}

// Sends `questions` to every target, a few per message.
void ask(const std::vector<mdns::Question>& questions, std::uint16_t id,
         std::span<const UdpTarget> targets, int ipv4, int ipv6) {
  for (std::size_t first = 0; first < questions.size(); first += kQuestionsPerQuery) {
    mdns::Message query;
    query.id = id;
    const std::size_t last = std::min(questions.size(), first + kQuestionsPerQuery);
    query.questions.assign(questions.begin() + static_cast<std::ptrdiff_t>(first),
                           questions.begin() + static_cast<std::ptrdiff_t>(last));
    std::vector<std::uint8_t> bytes;
    if (!mdns::encode(query, &bytes)) continue;
    for (const UdpTarget& t : targets) sendDatagram(t.family() == AF_INET ? ipv4 : ipv6, t, bytes);
  }
}

}  // namespace

std::string resourceNameFor(const MdnsService& service) {
  switch (service.type) {
    case MdnsServiceType::vxi11:
    case MdnsServiceType::lxi: return tcpipInstrName(service.host, "inst0");
    case MdnsServiceType::hislip:
      return tcpipInstrName(service.host, service.port == wire::hislip::kDefaultPort
                                              ? std::string("hislip0")
                                              : "hislip0," + std::to_string(service.port));
    case MdnsServiceType::scpiRaw: return tcpipSocketName(service.host, service.port);
  }
  return {};
}

void MdnsAnswers::takePtr(const mdns::Record& r) {
  const ServiceTypeName* type = serviceType(r.name);
  if (!type || instanceType(r.target) != type) return;
  if (instances_.size() >= kMaxEntries) return;
  if (instanceKeys_.insert(nameKey(r.target)).second)
    instances_.push_back({r.target, type->type, false});
}

void MdnsAnswers::takeSrv(const mdns::Record& r) {
  if (!instanceType(r.name) || srvs_.size() >= kMaxEntries) return;
  if (srvs_.emplace(nameKey(r.name), Srv{r.port, r.target}).second)
    srvTargets_.insert(nameKey(r.target));
}

void MdnsAnswers::takeAddress(const mdns::Record& r, const std::string& zone) {
  const std::string key = nameKey(r.name);
  auto host = hosts_.find(key);
  if (host == hosts_.end()) {
    // Only hosts some SRV record names: a flood of other addresses cannot
    // crowd them out.
    if (!srvTargets_.count(key) || hosts_.size() >= kMaxEntries) return;
    host = hosts_.emplace(key, Host{}).first;
  }
  std::string text = hostFor(r, zone);
  if (text.empty()) return;
  addOnce(r.type == mdns::kTypeA ? &host->second.ipv4 : &host->second.ipv6, std::move(text));
}

void MdnsAnswers::take(const mdns::Message& reply, const std::string& zone) {
  // Records may come in any order: instances first, then where they are,
  // then the addresses of the hosts named.
  eachRecord(reply, mdns::kTypePtr, [&](const mdns::Record& r) { takePtr(r); });
  eachRecord(reply, mdns::kTypeSrv, [&](const mdns::Record& r) { takeSrv(r); });
  eachRecord(reply, mdns::kTypeA, [&](const mdns::Record& r) { takeAddress(r, zone); });
  eachRecord(reply, mdns::kTypeAaaa, [&](const mdns::Record& r) { takeAddress(r, zone); });
}

std::vector<mdns::Question> MdnsAnswers::followUps() {
  std::vector<mdns::Question> questions;
  for (Instance& instance : instances_) {
    const auto srv = srvs_.find(nameKey(instance.name));
    if (srv == srvs_.end()) {
      if (!instance.srvAsked) questions.push_back({instance.name, mdns::kTypeSrv, mdns::kClassIn});
      instance.srvAsked = true;
      continue;
    }
    const std::string hostKey = nameKey(srv->second.target);
    const auto host = hosts_.find(hostKey);
    const bool known =
        host != hosts_.end() && !(host->second.ipv4.empty() && host->second.ipv6.empty());
    if (known || !hostsAsked_.insert(hostKey).second) continue;
    questions.push_back({srv->second.target, mdns::kTypeA, mdns::kClassIn});
    questions.push_back({srv->second.target, mdns::kTypeAaaa, mdns::kClassIn});
  }
  return questions;
}

std::vector<MdnsService> MdnsAnswers::services() const {
  std::vector<MdnsService> found;
  for (const Instance& instance : instances_) {
    const auto srv = srvs_.find(nameKey(instance.name));
    if (srv == srvs_.end() || srv->second.port == 0) continue;
    const auto host = hosts_.find(nameKey(srv->second.target));
    if (host == hosts_.end()) continue;
    const Host& h = host->second;
    if (h.ipv4.empty() && h.ipv6.empty()) continue;
    found.push_back(
        {instance.type, h.ipv4.empty() ? h.ipv6.front() : h.ipv4.front(), srv->second.port});
  }
  return found;
}

mdns::Message mdnsBrowseQuery(std::uint16_t id) {
  mdns::Message query;
  query.id = id;
  for (const ServiceTypeName& s : kServiceTypes)
    query.questions.push_back({serviceName(s), mdns::kTypePtr, mdns::kClassIn});
  return query;
}

std::vector<MdnsService> browseMdns(std::span<const UdpTarget> targets, const Deadline& deadline) {
  FileDescriptor ipv4, ipv6;
  for (const UdpTarget& t : targets) {
    if (t.family() == AF_INET && !ipv4.valid()) ipv4 = openQuerySocket(AF_INET);
    if (t.family() == AF_INET6 && !ipv6.valid()) ipv6 = openQuerySocket(AF_INET6);
  }
  if (!ipv4.valid() && !ipv6.valid()) return {};
  const auto id = static_cast<std::uint16_t>(randomQueryId());
  ask(mdnsBrowseQuery(id).questions, id, targets, ipv4.get(), ipv6.get());

  MdnsAnswers answers;
  const int sockets[] = {ipv4.get(), ipv6.get()};
  receiveUntil(sockets, deadline, mdns::kMaxMessageSize, [&](const Datagram& d) {
    mdns::Message reply;
    if (!mdns::decode(d.bytes, &reply) || !isAnswer(reply, id)) return;
    answers.take(reply, zoneOf(*d.source));
    ask(answers.followUps(), id, targets, ipv4.get(), ipv6.get());
  });
  return answers.services();
}

void MdnsBrowse::start(const Deadline& deadline) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  try {
    thread_ = std::jthread([this, deadline] { run(deadline); });
  } catch (...) {
    done_ = true;  // no thread to spare: this call finds nothing by mDNS
  }
}

void MdnsBrowse::run(Deadline deadline) {
  std::vector<MdnsService> found;
  try {
    found = browseMdns(mdnsTargets(), deadline);
  } catch (...) {
    found.clear();  // out of memory: nothing found rather than a half
  }
  std::lock_guard lock(mutex_);
  found_ = std::move(found);
  done_ = true;
  finished_.notify_all();
}

std::vector<MdnsService> MdnsBrowse::services(const Deadline& deadline) {
  start(deadline);
  std::unique_lock lock(mutex_);
  if (deadline.infinite()) {
    finished_.wait(lock, [&] { return done_; });
  } else {
    finished_.wait_until(lock, deadline.until() + kHandOverGrace, [&] { return done_; });
  }
  return done_ ? found_ : std::vector<MdnsService>{};
}

void appendMdnsNames(const FindRequest& request, std::initializer_list<MdnsServiceType> types,
                     std::vector<std::string>* out) {
  if (!request.mdns) return;
  for (const MdnsService& service : request.mdns->services(request.deadline)) {
    if (std::find(types.begin(), types.end(), service.type) == types.end()) continue;
    std::string name = resourceNameFor(service);
    if (!name.empty()) out->push_back(std::move(name));
  }
}

}  // namespace benchfw::visa
