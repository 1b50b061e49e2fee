// viFindRsrc's network discovery against scripted peers on the loopback:
// portmappers answering the VXI-11 broadcast from addresses of their own,
// and mDNS responders answering the one-shot query by unicast, well and
// badly. The calls and the answers are written out here byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "byte_pieces.h"
#include "core/testing.h"
#include "transports/discovery_targets.h"
#include "transports/mdns_browse.h"
#include "transports/vxi11/vxi11_broadcast.h"
#include "udp_responder.h"
#include "visa.h"
#include "wire/mdns.h"
#include "xdr_bytes.h"

namespace benchfw::visa {
namespace {

using test::Bytes;
using test::UdpResponder;
using test::wire;
using test::xdrWords;
using Names = std::set<std::string>;
using Clock = std::chrono::steady_clock;

// Long enough for a sanitizer build to go through three round trips.
constexpr ViUInt32 kListenMs = 1000;
// A call that listens for a second must end in far less than this.
constexpr auto kGenerousBound = std::chrono::seconds(10);

UdpTarget targetOf(const UdpResponder& peer) {
  auto target = udpTarget(peer.address(), peer.port());
  EXPECT_TRUE(target.has_value());
  return *target;
}

std::uint32_t firstWord(const Bytes& b) {
  return b.size() < 4 ? 0 : (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

// ---- the VXI-11 broadcast ----------------------------------------------------

// The portmapper's GETPORT for the VXI-11 core program over TCP: call,
// RPC version 2, program 100000 version 2 procedure 3, no credential and no
// verifier, then program 0x0607AF version 1, protocol 6, port 0.
Bytes getPortCall(std::uint32_t xid) {
  return xdrWords({xid, 0, 2, 100000, 2, 3, 0, 0, 0, 0, 0x0607AF, 1, 6, 0});
}
// An accepted reply with no verifier: SUCCESS, then the port.
Bytes getPortReply(std::uint32_t xid, std::uint32_t port) {
  return xdrWords({xid, 1, 0, 0, 0, 0, port});
}

struct PortmapperCase {
  const char* address;
  const char* what;
  bool listed;
  std::vector<Bytes> (*answer)(std::uint32_t xid);
};
const PortmapperCase kPortmappers[] = {
    {"127.0.0.2", "answers with its port", true,
     [](std::uint32_t xid) { return std::vector<Bytes>{getPortReply(xid, 1024)}; }},
    {"127.0.0.3", "answers another call", false,
     [](std::uint32_t xid) { return std::vector<Bytes>{getPortReply(xid + 1, 1024)}; }},
    {"127.0.0.4", "has no VXI-11 program (port 0)", false,
     [](std::uint32_t xid) { return std::vector<Bytes>{getPortReply(xid, 0)}; }},
    {"127.0.0.5", "refuses: program unavailable, then denied", false,
     [](std::uint32_t xid) {
       return std::vector<Bytes>{xdrWords({xid, 1, 0, 0, 0, 1}), xdrWords({xid, 1, 1, 0, 2, 2})};
     }},
    {"127.0.0.6", "sends garbage, then answers", true,
     [](std::uint32_t xid) {
       return std::vector<Bytes>{Bytes{1, 2, 3}, xdrWords({xid, 1, 0}), getPortReply(xid, 700)};
     }},
    {"127.0.0.7", "answers twice", true,
     [](std::uint32_t xid) {
       return std::vector<Bytes>{getPortReply(xid, 1024), getPortReply(xid, 1024)};
     }},
    {"127.0.0.8", "gives a port past 65535", false,
     [](std::uint32_t xid) { return std::vector<Bytes>{getPortReply(xid, 0x10000)}; }},
    {"127.0.0.9", "echoes the call", false,
     [](std::uint32_t xid) { return std::vector<Bytes>{getPortCall(xid)}; }},
};

TEST(Vxi11Broadcast, ListsEveryHostThatGivesAPortAndNoOther) {
  std::vector<std::unique_ptr<UdpResponder>> peers;
  std::vector<UdpTarget> targets;
  Names expected;
  for (const PortmapperCase& c : kPortmappers) {
    peers.push_back(std::make_unique<UdpResponder>(c.address, [&c](const Bytes& call) {
      return call.size() == 56 ? c.answer(firstWord(call)) : std::vector<Bytes>{};
    }));
    ASSERT_TRUE(peers.back()->ok()) << c.address;
    targets.push_back(targetOf(*peers.back()));
    if (c.listed) expected.insert(std::string("TCPIP0::") + c.address + "::inst0::INSTR");
  }
  std::vector<std::string> found;
  findVxi11ByBroadcast(targets, Deadline::after(kListenMs), &found);

  EXPECT_EQ(Names(found.begin(), found.end()), expected);
  EXPECT_EQ(found.size(), expected.size()) << "a host listed twice";
  // One call, the same to every host, and nothing else.
  const Bytes first = peers.front()->received().at(0);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(kPortmappers[i].what);
    const auto received = peers[i]->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], getPortCall(firstWord(first)));
  }
}

TEST(Vxi11Broadcast, ReadsOnlyASuccessfulReplyToItsCall) {
  std::uint16_t port = 0;
  EXPECT_TRUE(readVxi11GetPortReply(getPortReply(7, 1024), 7, &port));
  EXPECT_EQ(port, 1024);
  // A verifier with a body is skipped by its length.
  EXPECT_TRUE(readVxi11GetPortReply(xdrWords({7, 1, 0, 1, 4, 0xAABBCCDD, 0, 111}), 7, &port));
  EXPECT_EQ(port, 111);
  for (const Bytes& reply :
       {getPortReply(8, 1024), getPortReply(7, 0), xdrWords({7, 1, 0, 0, 0, 0}),
        xdrWords({7, 1, 0, 0, 0, 1, 1024}), xdrWords({7, 1, 0, 0, 500}), Bytes{}}) {
    EXPECT_FALSE(readVxi11GetPortReply(reply, 7, &port));
  }
}

TEST(Vxi11Broadcast, AsksNobodyWithoutATarget) {
  std::vector<std::string> found;
  const auto start = Clock::now();
  findVxi11ByBroadcast({}, Deadline::after(60'000), &found);
  EXPECT_LT(Clock::now() - start, kGenerousBound);
  EXPECT_TRUE(found.empty());
}

// ---- mDNS ------------------------------------------------------------------

// A name written out in full: each label behind its length, then the root.
Bytes dnsName(std::initializer_list<std::string> labels) {
  Bytes out;
  for (const std::string& label : labels) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}
Bytes be16(unsigned v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
// A record: owner, type, class, TTL, RDLENGTH, data.
Bytes record(const Bytes& owner, unsigned type, const Bytes& data, unsigned klass = 0x8001,
             std::uint32_t ttl = 120) {
  return wire({owner, be16(type), be16(klass), be16(ttl >> 16), be16(ttl & 0xFFFF),
               be16(static_cast<unsigned>(data.size())), data});
}
Bytes srvData(unsigned port, const Bytes& target) {
  return wire({{0, 0, 0, 0}, be16(port), target});
}
// A response (flags 0x8400 unless given) with its answers and additional records.
Bytes response(const std::vector<Bytes>& answers, const std::vector<Bytes>& additionals,
               unsigned flags = 0x8400, unsigned id = 0) {
  Bytes out = wire({be16(id),
                    be16(flags),
                    {0, 0},
                    be16(static_cast<unsigned>(answers.size())),
                    {0, 0},
                    be16(static_cast<unsigned>(additionals.size()))});
  for (const auto* section : {&answers, &additionals}) {
    for (const Bytes& r : *section) out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}
// A response carries the query's ID.
Bytes answering(const Bytes& query, Bytes reply) {
  reply[0] = query[0];
  reply[1] = query[1];
  return reply;
}

const Bytes kVxi11 = dnsName({"_vxi-11", "_tcp", "local"});
const Bytes kHislip = dnsName({"_hislip", "_tcp", "local"});
const Bytes kScpiRaw = dnsName({"_scpi-raw", "_tcp", "local"});
const Bytes kLxi = dnsName({"_lxi", "_tcp", "local"});

// The browse: no flags, four questions, PTR (12) in class IN for each type.
const Bytes kBrowseAfterId = wire({
    {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {7},
    "_vxi-11",
    {4},
    "_tcp",
    {5},
    "local",
    {0},
    {0x00, 0x0C, 0x00, 0x01},
    {7},
    "_hislip",
    {4},
    "_tcp",
    {5},
    "local",
    {0},
    {0x00, 0x0C, 0x00, 0x01},
    {9},
    "_scpi-raw",
    {4},
    "_tcp",
    {5},
    "local",
    {0},
    {0x00, 0x0C, 0x00, 0x01},
    {4},
    "_lxi",
    {4},
    "_tcp",
    {5},
    "local",
    {0},
    {0x00, 0x0C, 0x00, 0x01},
});

bool isBrowse(const Bytes& query) {
  return query.size() > 2 && Bytes(query.begin() + 2, query.end()) == kBrowseAfterId;
}

// Whether `query` asks for `type` records of `name` in class IN.
bool asks(const Bytes& query, const Bytes& name, unsigned type) {
  const Bytes question = wire({name, be16(type), {0x00, 0x01}});
  return std::search(query.begin(), query.end(), question.begin(), question.end()) != query.end();
}

// An instance of `service` announced whole: its PTR as the answer; its SRV
// (port on host "<hostLabel>.local") and the host's address record
// (A for 4 bytes, AAAA for 16) as additional records.
struct Announcement {
  std::vector<Bytes> answers, additionals;
};
Announcement announce(const Bytes& service, const std::string& instance, const Bytes& type,
                      unsigned port, const std::string& hostLabel, const Bytes& address) {
  const Bytes instanceName = wire({{static_cast<int>(instance.size())}, instance, type});
  const Bytes host = dnsName({hostLabel, "local"});
  return {{record(service, 12, instanceName, 0x0001, 4500)},
          {record(instanceName, 33, srvData(port, host)),
           record(host, address.size() == 4 ? 1 : 28, address)}};
}
// The type part of a service's name, for instance names: the service name itself.
Announcement announce(const Bytes& service, const std::string& instance, unsigned port,
                      const std::string& hostLabel, const Bytes& address) {
  return announce(service, instance, service, port, hostLabel, address);
}
Bytes responseOf(const Announcement& a, unsigned flags = 0x8400, unsigned id = 0) {
  return response(a.answers, a.additionals, flags, id);
}

// A HiSLIP instrument's whole answer as it would send it, names shared
// through pointers. Offsets: 12 "_hislip" (25 "local"), 42 "Bench A", 70 "benchA".
const Bytes kFullHislipAnswer = wire({
    {0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03},
    {7},
    "_hislip",
    {4},
    "_tcp",
    {5},
    "local",
    {0},
    {0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x0A},
    {7},
    "Bench A",
    {0xC0, 0x0C},
    {0xC0, 0x2A, 0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x0F},
    {0x00, 0x00, 0x00, 0x00, 0x13, 0x10},
    {6},
    "benchA",
    {0xC0, 0x19},
    {0xC0, 0x2A, 0x00, 0x10, 0x80, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x0A},
    {9},
    "txtvers=1",
    {0xC0, 0x46, 0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04},
    {10, 0, 0, 1},
});

const Bytes kAddressB = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B};

// One host serving every type, with only an IPv6 address.
Bytes everyTypeOnOneHost() {
  Announcement all;
  const std::pair<const Bytes*, unsigned> services[] = {
      {&kHislip, 4881}, {&kScpiRaw, 5025}, {&kVxi11, 1024}, {&kLxi, 80}};
  for (const auto& [service, port] : services) {
    Announcement one = announce(*service, "Bench B", port, "benchB", kAddressB);
    all.answers.push_back(one.answers[0]);
    all.additionals.push_back(one.additionals[0]);
  }
  all.additionals.push_back(record(dnsName({"benchB", "local"}), 28, kAddressB));
  return responseOf(all);
}

// Answers the browse with the PTR alone, then each question as it comes.
std::vector<Bytes> pieceByPiece(const Bytes& query) {
  const Bytes instance = wire({{7}, "Bench C", kVxi11});
  const Bytes host = dnsName({"benchC", "local"});
  if (isBrowse(query)) return {answering(query, response({record(kVxi11, 12, instance)}, {}))};
  if (asks(query, instance, 33))
    return {answering(query, response({record(instance, 33, srvData(1024, host))}, {}))};
  if (asks(query, host, 1))
    return {answering(query, response({record(host, 1, {10, 0, 0, 3})}, {}))};
  return {};
}

// Everything a broken or hostile responder might send, each carrying an
// instance that must not be listed, then one good answer.
std::vector<Bytes> hostile(const Bytes& query) {
  if (!isBrowse(query)) return {};
  const unsigned otherId = (query[0] << 8 | query[1]) == 1 ? 2 : 1;
  Announcement goodbye = announce(kHislip, "Bench D4", 4880, "benchD4", {10, 0, 0, 44});
  goodbye.answers[0] = record(kHislip, 12, wire({{8}, "Bench D4", kHislip}), 0x0001, 0);
  const Bytes instanceD5 = wire({{8}, "Bench D5", kHislip});
  const Bytes hostD5 = dnsName({"benchD5", "local"});
  const Bytes chaosClass = response({record(kHislip, 12, instanceD5, 0x0003)},
                                    {record(instanceD5, 33, srvData(4880, hostD5), 0x0003),
                                     record(hostD5, 1, {10, 0, 0, 45}, 0x0003)});
  const Bytes other = dnsName({"_other", "_tcp", "local"});
  return {
      // a pointer to itself; every count at its largest
      answering(query,
                wire({{0, 0, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 0}, {0xC0, 0x0C, 0, 1, 0, 1}})),
      answering(query, wire({{0, 0, 0x84, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})),
      // a query (QR clear), an error response, the answer to another query
      answering(query,
                responseOf(announce(kHislip, "Bench D1", 4880, "benchD1", {10, 0, 0, 41}), 0x0000)),
      answering(query,
                responseOf(announce(kHislip, "Bench D2", 4880, "benchD2", {10, 0, 0, 42}), 0x8403)),
      responseOf(announce(kHislip, "Bench D3", 4880, "benchD3", {10, 0, 0, 43}), 0x8400, otherId),
      // a goodbye (TTL 0), records of another class, a PTR to another
      // type's instance, a port of 0
      answering(query, responseOf(goodbye)),
      answering(query, chaosClass),
      answering(query,
                responseOf(announce(kHislip, "Bench D6", other, 4880, "benchD6", {10, 0, 0, 46}))),
      answering(query, responseOf(announce(kHislip, "Bench D7", 0, "benchD7", {10, 0, 0, 47}))),
      // and, after all that, a good one
      answering(query, responseOf(announce(kHislip, "Bench D8", 4880, "benchD8", {10, 0, 0, 48}))),
  };
}

Names namesOf(const std::vector<MdnsService>& services) {
  Names names;
  for (const MdnsService& s : services) names.insert(resourceNameFor(s));
  return names;
}

TEST(MdnsBrowse, NamesWhatRespondersAnnounceAndIgnoresTheRest) {
  UdpResponder full("127.0.0.1", [](const Bytes& q) {
    return isBrowse(q) ? std::vector<Bytes>{answering(q, kFullHislipAnswer)} : std::vector<Bytes>{};
  });
  UdpResponder everyType("127.0.0.1", [](const Bytes& q) {
    return isBrowse(q) ? std::vector<Bytes>{answering(q, everyTypeOnOneHost())}
                       : std::vector<Bytes>{};
  });
  UdpResponder stepwise("127.0.0.1", pieceByPiece);
  UdpResponder broken("127.0.0.1", hostile);
  std::vector<UdpTarget> targets;
  for (const UdpResponder* peer : {&full, &everyType, &stepwise, &broken}) {
    ASSERT_TRUE(peer->ok());
    targets.push_back(targetOf(*peer));
  }

  const auto services = browseMdns(targets, Deadline::after(kListenMs));
  EXPECT_EQ(namesOf(services), (Names{
                                   "TCPIP0::10.0.0.1::hislip0::INSTR",
                                   "TCPIP0::[2001:db8::b]::hislip0,4881::INSTR",
                                   "TCPIP0::[2001:db8::b]::5025::SOCKET",
                                   "TCPIP0::[2001:db8::b]::inst0::INSTR",
                                   "TCPIP0::10.0.0.3::inst0::INSTR",
                                   "TCPIP0::10.0.0.48::hislip0::INSTR",
                               }));
  // Every responder heard the browse first; the stepwise one was asked for
  // the SRV record, then for the host's addresses.
  for (const UdpResponder* peer : {&full, &everyType, &stepwise, &broken}) {
    ASSERT_FALSE(peer->received().empty());
    EXPECT_TRUE(isBrowse(peer->received()[0]));
  }
  const auto asked = stepwise.received();
  const Bytes instanceC = wire({{7}, "Bench C", kVxi11});
  const Bytes hostC = dnsName({"benchC", "local"});
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                          [&](const Bytes& q) { return asks(q, instanceC, 33); }));
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                          [&](const Bytes& q) { return asks(q, hostC, 1) && asks(q, hostC, 28); }));
}

// A responder answering with thousands of instances: what is kept stops at
// the bound, and the call still ends when it should.
TEST(MdnsBrowse, AFloodOfAnswersIsHeldToItsBound) {
  constexpr int kDatagrams = 300;
  constexpr int kPerDatagram = 10;
  UdpResponder flood("127.0.0.1", [](const Bytes& q) {
    std::vector<Bytes> out;
    if (!isBrowse(q)) return out;
    for (int d = 0; d < kDatagrams; ++d) {
      Announcement all;
      for (int i = 0; i < kPerDatagram; ++i) {
        const int n = d * kPerDatagram + i;
        const std::string label = "b" + std::to_string(n);
        Announcement one =
            announce(kScpiRaw, label, 5025, label,
                     {10, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 1});
        all.answers.push_back(one.answers[0]);
        all.additionals.insert(all.additionals.end(), one.additionals.begin(),
                               one.additionals.end());
      }
      out.push_back(answering(q, responseOf(all)));
    }
    return out;
  });
  ASSERT_TRUE(flood.ok());
  const UdpTarget target = targetOf(flood);
  const auto start = Clock::now();
  const auto services = browseMdns({&target, 1}, Deadline::after(kListenMs));
  EXPECT_LT(Clock::now() - start, kGenerousBound);
  EXPECT_EQ(services.size(), MdnsAnswers::kMaxEntries);
}

TEST(MdnsBrowse, NamesAsTheParserWritesThem) {
  const struct {
    MdnsService service;
    const char* name;
  } cases[] = {
      {{MdnsServiceType::hislip, "10.0.0.5", 4880}, "TCPIP0::10.0.0.5::hislip0::INSTR"},
      {{MdnsServiceType::hislip, "10.0.0.5", 4881}, "TCPIP0::10.0.0.5::hislip0,4881::INSTR"},
      {{MdnsServiceType::scpiRaw, "10.0.0.5", 5025}, "TCPIP0::10.0.0.5::5025::SOCKET"},
      {{MdnsServiceType::vxi11, "10.0.0.5", 1024}, "TCPIP0::10.0.0.5::inst0::INSTR"},
      {{MdnsServiceType::lxi, "2001:db8::5", 80}, "TCPIP0::[2001:db8::5]::inst0::INSTR"},
      {{MdnsServiceType::vxi11, "fe80::1%lo", 1024}, "TCPIP0::[fe80::1%lo]::inst0::INSTR"},
      // Not a name that parses: not listed.
      {{MdnsServiceType::scpiRaw, "10.0.0.5", 0}, ""},
      {{MdnsServiceType::vxi11, "a host]", 1024}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resourceNameFor(c.service), c.name);
  }
}

// A link-local address is only reachable through the interface it was
// heard on; without one, the instrument is not listed by it.
TEST(MdnsBrowse, ALinkLocalAddressTakesTheZoneItCameFrom) {
  const Bytes fe80 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  wire::mdns::Message reply;
  ASSERT_TRUE(
      wire::mdns::decode(responseOf(announce(kVxi11, "Bench", 1024, "bench", fe80)), &reply));
  MdnsAnswers withZone, without;
  withZone.take(reply, "eth7");
  without.take(reply, "");
  ASSERT_EQ(withZone.services().size(), 1u);
  EXPECT_EQ(withZone.services()[0].host, "fe80::1%eth7");
  EXPECT_TRUE(without.services().empty());
  // It was heard of, but no usable address: asked for once, not again.
  EXPECT_EQ(without.followUps().size(), 2u);
  EXPECT_TRUE(without.followUps().empty());
}

// ---- through viFindRsrc ----------------------------------------------------

class FindOnTheNetwork : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS); }
  void TearDown() override {
    useDiscoveryTargetsForTests(std::nullopt);
    viClose(rm);
  }
  std::vector<std::string> find(const char* expr) {
    std::vector<std::string> names;
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[VI_FIND_BUFLEN] = {};
    if (viFindRsrc(rm, expr, &list, &count, name) != VI_SUCCESS) return names;
    names.push_back(name);
    while (viFindNext(list, name) == VI_SUCCESS) names.push_back(name);
    EXPECT_EQ(names.size(), count);
    viClose(list);
    return names;
  }
  ViSession rm = VI_NULL;
};

// One instrument at 127.0.0.2 that answers the broadcast and announces
// every service type by mDNS.
std::vector<Bytes> announceEverything(const Bytes& q) {
  if (!isBrowse(q)) return {};
  const Bytes address = {127, 0, 0, 2};
  Announcement all;
  for (const Bytes* service : {&kVxi11, &kLxi, &kHislip, &kScpiRaw}) {
    Announcement one =
        announce(*service, "Bench", *service == kScpiRaw ? 5025 : 4880, "bench", address);
    all.answers.push_back(one.answers[0]);
    all.additionals.push_back(one.additionals[0]);
  }
  all.additionals.push_back(record(dnsName({"bench", "local"}), 1, address));
  return {answering(q, responseOf(all))};
}

TEST_F(FindOnTheNetwork, ListsEachInstrumentOnceHoweverItWasFound) {
  UdpResponder portmapper("127.0.0.2", [](const Bytes& call) {
    return std::vector<Bytes>{getPortReply(firstWord(call), 1024)};
  });
  UdpResponder responder("127.0.0.1", announceEverything);
  ASSERT_TRUE(portmapper.ok() && responder.ok());
  useDiscoveryTargetsForTests(DiscoveryTargets{{targetOf(portmapper)}, {targetOf(responder)}});

  const auto start = Clock::now();
  const auto names = find("TCPIP?*");
  EXPECT_LT(Clock::now() - start, kGenerousBound);
  // In the rows' order: raw socket, VXI-11 (the broadcast and mDNS's
  // VXI-11 and LXI answers, one name), HiSLIP.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "TCPIP0::127.0.0.2::5025::SOCKET",
                       "TCPIP0::127.0.0.2::inst0::INSTR",
                       "TCPIP0::127.0.0.2::hislip0::INSTR",
                   }));
  // One browse for the three rows, one broadcast.
  EXPECT_EQ(responder.received().size(), 1u);
  EXPECT_EQ(portmapper.received().size(), 1u);
}

TEST_F(FindOnTheNetwork, AsksNothingWhenNoTcpipNameCouldMatch) {
  UdpResponder portmapper("127.0.0.2", [](const Bytes& call) {
    return std::vector<Bytes>{getPortReply(firstWord(call), 1024)};
  });
  UdpResponder responder("127.0.0.1", announceEverything);
  ASSERT_TRUE(portmapper.ok() && responder.ok());
  useDiscoveryTargetsForTests(DiscoveryTargets{{targetOf(portmapper)}, {targetOf(responder)}});

  // (The machine's serial ports and USB devices may be listed.)
  find("ASRL?*");
  find("(USB|GPIB)?*::INSTR");
  EXPECT_TRUE(responder.received().empty());
  EXPECT_TRUE(portmapper.received().empty());
  // Nothing is kept from one call to the next: each asks again.
  EXPECT_EQ(find("TCPIP?*::INSTR").size(), 2u);
  EXPECT_EQ(find("TCPIP?*::INSTR").size(), 2u);
  EXPECT_EQ(responder.received().size(), 2u);
  EXPECT_EQ(portmapper.received().size(), 2u);
}

}  // namespace
}  // namespace benchfw::visa
