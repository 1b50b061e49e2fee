// What the multicast DNS responder answers, without a network: which
// records each question brings and in which section, their data, TTLs and
// cache-flush bits, the one-shot querier's reply, known answers, and the
// messages it must not answer. Record types and classes are written out as
// numbers: A 1, PTR 12, TXT 16, AAAA 28, SRV 33, ANY 255; class IN 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/fronts/mdns/mdns_zone.h"
#include "wire/mdns.h"

namespace benchfw::sim {
namespace {

namespace mdns = wire::mdns;

MdnsZone zone() { return MdnsZone("bench-a", {{"_scpi-raw._tcp", 5025}, {"_hislip._tcp", 4880}}); }

MdnsAddresses addresses() {
  MdnsAddresses a{{{}}, {{}}};
  inet_pton(AF_INET, "10.9.0.11", &a.ipv4[0]);
  inet_pton(AF_INET6, "fd00::11", &a.ipv6[0]);
  return a;
}

mdns::Message query(const std::string& name, std::uint16_t type, std::uint16_t klass = 1) {
  mdns::Message m;
  m.questions.push_back({mdns::fromText(name), type, klass});
  return m;
}

// "SRV bench-a._hislip._tcp.local" for each record, in order.
std::vector<std::string> shown(const std::vector<mdns::Record>& records) {
  std::vector<std::string> out;
  for (const mdns::Record& r : records) {
    const char* type = r.type == 1    ? "A"
                       : r.type == 12 ? "PTR"
                       : r.type == 16 ? "TXT"
                       : r.type == 28 ? "AAAA"
                       : r.type == 33 ? "SRV"
                                      : "?";
    out.push_back(std::string(type) + " " + mdns::toText(r.name) +
                  (r.type == 12 ? " -> " + mdns::toText(r.target) : ""));
  }
  return out;
}

struct Case {
  const char* name;
  const char* asked;
  std::uint16_t type, klass;
  std::vector<std::string> answers, additionals;
};

TEST(MdnsZone, EachQuestionBringsItsRecordsAndWhatGoesWithThem) {
  const Case cases[] = {
      {"ServiceType",
       "_scpi-raw._tcp.local",
       12,
       1,
       {"PTR _scpi-raw._tcp.local -> bench-a._scpi-raw._tcp.local"},
       {"SRV bench-a._scpi-raw._tcp.local", "TXT bench-a._scpi-raw._tcp.local", "A bench-a.local",
        "AAAA bench-a.local"}},
      {"ServiceTypeAnyCaseQuClassAny",
       "_HiSLIP._TCP.Local",
       255,
       0x80FF,
       {"PTR _hislip._tcp.local -> bench-a._hislip._tcp.local"},
       {"SRV bench-a._hislip._tcp.local", "TXT bench-a._hislip._tcp.local", "A bench-a.local",
        "AAAA bench-a.local"}},
      {"ServiceTypes",
       "_services._dns-sd._udp.local",
       12,
       1,
       {"PTR _services._dns-sd._udp.local -> _scpi-raw._tcp.local",
        "PTR _services._dns-sd._udp.local -> _hislip._tcp.local"},
       {}},
      {"Srv",
       "bench-a._hislip._tcp.local",
       33,
       1,
       {"SRV bench-a._hislip._tcp.local"},
       {"A bench-a.local", "AAAA bench-a.local"}},
      {"Txt", "bench-a._hislip._tcp.local", 16, 1, {"TXT bench-a._hislip._tcp.local"}, {}},
      {"AnyForTheInstance",
       "bench-a._scpi-raw._tcp.local",
       255,
       1,
       {"SRV bench-a._scpi-raw._tcp.local", "TXT bench-a._scpi-raw._tcp.local"},
       {"A bench-a.local", "AAAA bench-a.local"}},
      {"A", "BENCH-A.local", 1, 1, {"A bench-a.local"}, {"AAAA bench-a.local"}},
      {"Aaaa", "bench-a.local", 28, 1, {"AAAA bench-a.local"}, {"A bench-a.local"}},
      {"AnyForTheHost", "bench-a.local", 255, 1, {"A bench-a.local", "AAAA bench-a.local"}, {}},
      {"AnotherService", "_http._tcp.local", 12, 1, {}, {}},
      {"AnotherHost", "bench-b.local", 1, 1, {}, {}},
      {"AnotherInstance", "bench-b._hislip._tcp.local", 33, 1, {}, {}},
      {"ATypeTheHostHasNot", "bench-a.local", 15, 1, {}, {}},
      {"AddressOfTheInstanceName", "bench-a._hislip._tcp.local", 1, 1, {}, {}},
      {"ClassChaos", "bench-a.local", 1, 3, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = zone().answer(query(c.asked, c.type, c.klass), addresses(), false);
    if (c.answers.empty()) {
      EXPECT_FALSE(response) << "answered what names nothing of ours";
      continue;
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->flags, 0x8400);
    EXPECT_EQ(response->id, 0);
    EXPECT_TRUE(response->questions.empty());
    EXPECT_EQ(shown(response->answers), c.answers);
    EXPECT_EQ(shown(response->additionals), c.additionals);
  }
}

// The data, TTLs and cache-flush bits of one full answer: shared PTR
// records without the bit, the instance's and host's own with it (class
// 0x8001); names of hosts live 120 s, the rest 4500 s.
TEST(MdnsZone, RecordsCarryTheirDataTtlsAndCacheFlushBits) {
  const auto r = zone().answer(query("_hislip._tcp.local", 12), addresses(), false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->answers.size(), 1u);
  ASSERT_EQ(r->additionals.size(), 4u);
  const mdns::Record& ptr = r->answers[0];
  EXPECT_EQ(ptr.klass, 1);
  EXPECT_EQ(ptr.ttl, 4500u);
  const mdns::Record& srv = r->additionals[0];
  EXPECT_EQ(srv.klass, 0x8001);
  EXPECT_EQ(srv.ttl, 120u);
  EXPECT_EQ(srv.priority, 0);
  EXPECT_EQ(srv.weight, 0);
  EXPECT_EQ(srv.port, 4880);
  EXPECT_EQ(mdns::toText(srv.target), "bench-a.local");
  const mdns::Record& txt = r->additionals[1];
  EXPECT_EQ(txt.klass, 0x8001);
  EXPECT_EQ(txt.ttl, 4500u);
  EXPECT_EQ(txt.texts, std::vector<std::string>{"txtvers=1"});
  const mdns::Record& a = r->additionals[2];
  EXPECT_EQ(a.klass, 0x8001);
  EXPECT_EQ(a.ttl, 120u);
  EXPECT_EQ(a.address, (std::vector<std::uint8_t>{10, 9, 0, 11}));
  const mdns::Record& aaaa = r->additionals[3];
  EXPECT_EQ(aaaa.address,
            (std::vector<std::uint8_t>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11}));
}

// A one-shot resolver gets its ID and questions back, as unicast DNS has
// it, with no cache-flush bits and TTLs of at most 10 s.
TEST(MdnsZone, OneShotQuerierGetsItsIdAndQuestionsAndShortTtls) {
  mdns::Message asked = query("_scpi-raw._tcp.local", 12);
  asked.id = 0xBEEF;
  const auto r = zone().answer(asked, addresses(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0xBEEF);
  EXPECT_EQ(r->flags, 0x8400);
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(mdns::toText(r->questions[0].name), "_scpi-raw._tcp.local");
  EXPECT_EQ(r->questions[0].type, 12);
  EXPECT_EQ(r->answers.size() + r->additionals.size(), 5u);
  for (const auto* section : {&r->answers, &r->additionals})
    for (const mdns::Record& record : *section) {
      EXPECT_EQ(record.klass, 1) << mdns::toText(record.name);
      EXPECT_LE(record.ttl, 10u) << mdns::toText(record.name);
    }
}

// A record the querier lists with at least half its TTL left is not sent
// again; one about to expire is.
TEST(MdnsZone, KnownAnswersAreLeftOut) {
  mdns::Message asked = query("_hislip._tcp.local", 12);
  mdns::Record known;
  known.name = mdns::fromText("_HISLIP._tcp.local");
  known.type = 12;
  known.klass = 1;
  known.target = mdns::fromText("bench-a._hislip._tcp.local");
  known.ttl = 2250;
  asked.answers.push_back(known);
  EXPECT_FALSE(zone().answer(asked, addresses(), false));
  asked.answers[0].ttl = 2249;
  EXPECT_TRUE(zone().answer(asked, addresses(), false));
  asked.answers[0].target = mdns::fromText("bench-b._hislip._tcp.local");
  asked.answers[0].ttl = 4500;
  EXPECT_TRUE(zone().answer(asked, addresses(), false)) << "another instance's record";
}

// Responses, and queries with an opcode or rcode other than 0, are not
// answered even when they ask for our records.
TEST(MdnsZone, WhatIsNoStandardQueryGetsNothing) {
  for (const std::uint16_t flags : {0x8000, 0x8400, 0x0800, 0x2000, 0x0003}) {
    mdns::Message asked = query("bench-a.local", 1);
    asked.flags = flags;
    EXPECT_FALSE(zone().answer(asked, addresses(), false)) << std::hex << flags;
  }
}

}  // namespace
}  // namespace benchfw::sim
