// Multicast DNS messages: a query and a full service answer written out
// byte by byte, names shared through compression pointers, and the
// malformed messages a hostile or broken responder could send, each
// refused whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "wire/mdns.h"

namespace {

using namespace benchfw::wire::mdns;
using Bytes = std::vector<std::uint8_t>;

// Message bytes written as they stand on the wire: numbers byte by byte,
// label texts as strings.
struct Piece {
  Piece(std::initializer_list<int> numbers) {
    for (int n : numbers) bytes.push_back(static_cast<std::uint8_t>(n));
  }
  Piece(const char* text) : Piece(std::string(text)) {}
  Piece(const std::string& text) : bytes(text.begin(), text.end()) {}
  Bytes bytes;
};
Bytes wire(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

// A one-shot query from a browser: ID 0, no flags, one question, PTR
// records for "_hislip._tcp.local" in class IN with the unicast-reply bit.
const Bytes kQuery = wire({
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {7},
    "_hislip",
    {4},
    "_tcp",
    {5},
    "local",
    {0},
    {0x00, 0x0C, 0x80, 0x01},
});

// What a HiSLIP instrument answers: the PTR to its instance in the answer
// section, then SRV, TXT, A and AAAA as additional records, every name
// after the first reusing earlier ones through pointers. Offsets:
//   12 "_hislip" (20 "_tcp", 25 "local")   42 "Bench 1"   70 "bench1"
const Bytes kResponse = wire({
    {0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04},
    // 12: PTR _hislip._tcp.local -> "Bench 1" + pointer to 12
    {7},
    "_hislip",
    {4},
    "_tcp",
    {5},
    "local",
    {0},
    {0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x0A},
    {7},
    "Bench 1",
    {0xC0, 0x0C},
    // 52: SRV, owner a pointer to 42; port 4880, target "bench1" + pointer to 25
    {0xC0, 0x2A, 0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x0F},
    {0x00, 0x01, 0x00, 0x02, 0x13, 0x10},
    {6},
    "bench1",
    {0xC0, 0x19},
    // 79: TXT, two strings
    {0xC0, 0x2A, 0x00, 0x10, 0x80, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x10},
    {9},
    "txtvers=1",
    {5},
    "a=b c",
    // 107: A 192.168.1.23, owner a pointer to 70
    {0xC0, 0x46, 0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04},
    {0xC0, 0xA8, 0x01, 0x17},
    // 123: AAAA fe80::1
    {0xC0, 0x46, 0x00, 0x1C, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x10},
    {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
});

const Name kService = {"_hislip", "_tcp", "local"};
const Name kInstance = {"Bench 1", "_hislip", "_tcp", "local"};
const Name kHost = {"bench1", "local"};

TEST(Mdns, ReadsAQuery) {
  Message m;
  ASSERT_TRUE(decode(kQuery, &m));
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.flags, 0);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, kService);
  EXPECT_EQ(m.questions[0].type, 12);
  EXPECT_EQ(m.questions[0].klass, 0x8001);
  EXPECT_TRUE(m.answers.empty());
  EXPECT_TRUE(m.additionals.empty());
}

TEST(Mdns, WritesAQueryAsTheBytesOnTheWire) {
  Message m;
  m.questions.push_back({kService, kTypePtr, kClassIn | kClassTopBit});
  Bytes out;
  ASSERT_TRUE(encode(m, &out));
  EXPECT_EQ(out, kQuery);
}

TEST(Mdns, ReadsAServiceAnswerThroughItsPointers) {
  Message m;
  ASSERT_TRUE(decode(kResponse, &m));
  EXPECT_EQ(m.flags, 0x8400);
  ASSERT_EQ(m.answers.size(), 1u);
  ASSERT_EQ(m.additionals.size(), 4u);
  EXPECT_TRUE(m.authorities.empty());

  const Record& ptr = m.answers[0];
  EXPECT_EQ(ptr.name, kService);
  EXPECT_EQ(ptr.type, 12);
  EXPECT_EQ(ptr.klass, 1);
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_EQ(ptr.target, kInstance);

  const Record& srv = m.additionals[0];
  EXPECT_EQ(srv.name, kInstance);
  EXPECT_EQ(srv.type, 33);
  EXPECT_EQ(srv.klass, 0x8001);
  EXPECT_EQ(srv.ttl, 120u);
  EXPECT_EQ(srv.priority, 1);
  EXPECT_EQ(srv.weight, 2);
  EXPECT_EQ(srv.port, 4880);
  EXPECT_EQ(srv.target, kHost);

  const Record& txt = m.additionals[1];
  EXPECT_EQ(txt.type, 16);
  EXPECT_EQ(txt.texts, (std::vector<std::string>{"txtvers=1", "a=b c"}));

  const Record& a = m.additionals[2];
  EXPECT_EQ(a.name, kHost);
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.address, (Bytes{192, 168, 1, 23}));

  const Record& aaaa = m.additionals[3];
  EXPECT_EQ(aaaa.name, kHost);
  EXPECT_EQ(aaaa.type, 28);
  EXPECT_EQ(aaaa.address, (Bytes{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Mdns, KeepsUnknownRecordDataAsItCame) {
  const Bytes message = wire({
      {0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
      {1},
      "x",
      {0},
      {0x00, 0x2F, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x03},
      {0xC0, 0x0C, 0x00},  // NSEC-like data, a pointer in it not followed
  });
  Message m;
  ASSERT_TRUE(decode(message, &m));
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].type, 47);
  EXPECT_EQ(m.answers[0].rawData, (Bytes{0xC0, 0x0C, 0x00}));
}

TEST(Mdns, WhatItWritesItReadsBack) {
  Message written;
  ASSERT_TRUE(decode(kResponse, &written));
  written.id = 0x1234;
  Record other;
  other.name = {"x"};
  other.type = 99;
  other.rawData = {1, 2, 3};
  written.authorities.push_back(other);
  Bytes out;
  ASSERT_TRUE(encode(written, &out));
  Message read;
  ASSERT_TRUE(decode(out, &read));
  EXPECT_EQ(read.id, 0x1234);
  ASSERT_EQ(read.additionals.size(), 4u);
  EXPECT_EQ(read.answers[0].target, kInstance);
  EXPECT_EQ(read.additionals[0].port, 4880);
  EXPECT_EQ(read.additionals[0].target, kHost);
  EXPECT_EQ(read.additionals[1].texts, written.additionals[1].texts);
  EXPECT_EQ(read.additionals[3].address, written.additionals[3].address);
  ASSERT_EQ(read.authorities.size(), 1u);
  EXPECT_EQ(read.authorities[0].rawData, (Bytes{1, 2, 3}));
}

// Every message one byte short of whole promises more than it holds.
TEST(Mdns, RefusesEveryTruncation) {
  for (std::size_t n = 0; n < kResponse.size(); ++n) {
    Message m;
    EXPECT_FALSE(decode(std::span(kResponse.data(), n), &m)) << n << " bytes";
    EXPECT_TRUE(m.answers.empty() && m.questions.empty()) << "half a message kept at " << n;
  }
}

// A one-answer response whose answer is `record` (name and all).
Bytes oneAnswer(std::initializer_list<Piece> record) {
  Bytes out = wire({{0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}});
  const Bytes body = wire(record);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
const std::string k63(63, 'a');

struct Malformed {
  const char* name;
  Bytes bytes;
};
const Malformed kMalformed[] = {
    {"pointer to itself", oneAnswer({{0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}})},
    {"pointer forwards",
     oneAnswer({{0xC0, 0x0E, 1}, "a", {0, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}})},
    {"pointer back to its own name's start",
     oneAnswer({{1}, "a", {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}})},
    // The second answer's name points to 25, a pointer in the first one's
    // data back to 23, whose label leads to 25 again: each pointer points
    // below itself, yet the chain never ends.
    {"pointers that chase each other",
     wire({{0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00},
           {0, 0x00, 0x2F, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04},
           {1},
           "x",
           {0xC0, 0x17},
           {0xC0, 0x19, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04, 1, 2, 3, 4}})},
    {"pointer past the end", oneAnswer({{0xFF, 0xFF}})},
    {"pointer cut in half", oneAnswer({{0xC0}})},
    {"label type 01", oneAnswer({{0x41}, std::string(1, 'a'), {0}})},
    {"label type 10", oneAnswer({{0x81}, std::string(1, 'a'), {0}})},
    {"name of 257 bytes",
     oneAnswer({{63},
                k63,
                {63},
                k63,
                {63},
                k63,
                {63},
                k63,
                {0},
                {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04, 1, 2, 3, 4}})},
    {"name of 257 bytes through a pointer",  // 193 bytes at 12, then 64 more
     [] {
       Bytes b = wire({{0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00},
                       {63},
                       k63,
                       {63},
                       k63,
                       {63},
                       k63,
                       {0},
                       {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04, 1, 2, 3, 4},
                       {63},
                       k63,
                       {0xC0, 0x0C},
                       {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04, 1, 2, 3, 4}});
       return b;
     }()},
    {"RDLENGTH past the end",
     oneAnswer({{0, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x05}, "abc"})},
    {"PTR target running past RDLENGTH",
     oneAnswer({{0, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x02}, {1}, "a", {0}})},
    {"PTR target shorter than RDLENGTH",
     oneAnswer({{0, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04}, {1}, "a", {0}, {0}})},
    {"SRV shorter than its fixed part",
     oneAnswer({{0, 0x00, 0x21, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x05, 0, 0, 0, 0, 0x13}})},
    {"A of 5 bytes",
     oneAnswer({{0, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x05, 1, 2, 3, 4, 5}})},
    {"AAAA of 4 bytes",
     oneAnswer({{0, 0x00, 0x1C, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04, 1, 2, 3, 4}})},
    {"TXT string running past RDLENGTH",
     oneAnswer({{0, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x03, 0x05}, "ab", "cdef"})},
    {"answer count beyond the bytes",
     wire({{0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
           {0, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04, 1, 2, 3, 4}})},
    {"every count at its largest",
     wire({{0x00, 0x00, 0x84, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
};

TEST(Mdns, RefusesMalformedMessages) {
  for (const Malformed& c : kMalformed) {
    SCOPED_TRACE(c.name);
    Message m;
    EXPECT_FALSE(decode(c.bytes, &m));
  }
}

// The same shapes, made legal, are read: so each refusal above is for the
// fault it names, not for a slip in how the case was written.
TEST(Mdns, ReadsTheLegalNeighboursOfTheMalformedOnes) {
  const Bytes chained = oneAnswer(
      {{1}, "x", {0}, {0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04}, {1}, "y", {0xC0, 0x0C}});
  Message m;
  ASSERT_TRUE(decode(chained, &m));
  EXPECT_EQ(m.answers[0].target, (Name{"y", "x"}));

  const Bytes longest = oneAnswer({{63},
                                   k63,
                                   {63},
                                   k63,
                                   {63},
                                   k63,
                                   {61},
                                   std::string(61, 'b'),
                                   {0},
                                   {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x04, 1, 2, 3, 4}});
  ASSERT_TRUE(decode(longest, &m));
  EXPECT_EQ(m.answers[0].name.size(), 4u);

  const Bytes emptyTxt = oneAnswer({{0, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x01, 0x00}});
  ASSERT_TRUE(decode(emptyTxt, &m));
  EXPECT_EQ(m.answers[0].texts, (std::vector<std::string>{""}));
}

// Root-named questions are the smallest entries (five bytes): the bound
// on entries is what stops a message of many of them.
TEST(Mdns, HoldsTheNumberOfEntriesToItsBound) {
  auto questions = [](std::size_t count) {
    Bytes b = {
        0, 0, 0, 0, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count), 0, 0,
        0, 0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) b.insert(b.end(), {0x00, 0x00, 0x0C, 0x00, 0x01});
    return b;
  };
  Message m;
  EXPECT_TRUE(decode(questions(kMaxRecords), &m));
  EXPECT_EQ(m.questions.size(), kMaxRecords);
  EXPECT_FALSE(decode(questions(kMaxRecords + 1), &m));
}

TEST(Mdns, RefusesToWriteWhatCannotStandOnTheWire) {
  auto writes = [](const Record& r) {
    Message m;
    m.answers.push_back(r);
    Bytes out;
    return encode(m, &out);
  };
  Record ok;
  ok.name = {k63, k63, k63, std::string(61, 'b')};  // 255 bytes on the wire
  ok.type = kTypeA;
  ok.address = {10, 0, 0, 1};
  EXPECT_TRUE(writes(ok));

  struct Case {
    const char* name;
    void (*spoil)(Record*);
  };
  const Case cases[] = {
      {"label of 64 bytes", [](Record* r) { r->name = {std::string(64, 'a')}; }},
      {"empty label",
       [](Record* r) {
         r->name = {"a", "", "local"};
       }},
      {"name of 256 bytes", [](Record* r) { r->name.back() += 'b'; }},
      {"A of 3 bytes",
       [](Record* r) {
         r->address = {1, 2, 3};
       }},
      {"AAAA of 4 bytes", [](Record* r) { r->type = kTypeAaaa; }},
      {"TXT string of 256 bytes",
       [](Record* r) {
         r->type = kTypeTxt;
         r->texts = {std::string(256, 't')};
       }},
      {"PTR target of 64-byte label",
       [](Record* r) {
         r->type = kTypePtr;
         r->target = {std::string(64, 'a')};
       }},
      {"message over 9000 bytes",
       [](Record* r) {
         r->type = kTypeTxt;
         r->texts.assign(36, std::string(255, 't'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = ok;
    c.spoil(&r);
    EXPECT_FALSE(writes(r));
  }
}

TEST(Mdns, NamesAsText) {
  EXPECT_EQ(toText(kInstance), "Bench 1._hislip._tcp.local");
  EXPECT_EQ(fromText("_hislip._tcp.local"), kService);
  EXPECT_EQ(fromText("_hislip._tcp.local."), kService);
  EXPECT_EQ(toText(Name{}), "");
  EXPECT_TRUE(sameName(kService, {"_HiSLIP", "_TCP", "Local"}));
  EXPECT_FALSE(sameName(kService, {"_hislip", "_tcp"}));
  EXPECT_FALSE(sameName(kService, {"_hislip", "_udp", "local"}));
  // Only ASCII folds: a byte above 0x7F is compared as it is.
  EXPECT_FALSE(sameName({"\xC3\x89"}, {"\xC3\xA9"}));
}

}  // namespace
