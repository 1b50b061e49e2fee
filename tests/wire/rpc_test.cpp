// The RPC codec shared by the VXI-11 client and server: known wire bytes,
// round trips of every VXI-11 struct, record marking under arbitrary TCP
// segmentation, and decoders facing hostile or sloppy input.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "wire/portmap.h"
#include "wire/rpc/message.h"
#include "wire/rpc/outgoing.h"
#include "wire/rpc/record.h"
#include "wire/rpc/xdr.h"
#include "wire/vxi11.h"
#include "xdr_bytes.h"

namespace {

using namespace benchfw::wire::rpc;
using benchfw::test::Bytes;

// Names parameterised cases after their `name` member.
struct CaseName {
  // Returns the case's own name for gtest to append to each parameterised test, so a failure reads
  // as, for example, Rpc/Golden.EncodesTheDocumentedBytes/GetPortCall. Every name passed here is
  // made only of letters and digits, as gtest requires of such suffixes.
  template <class Info>
  std::string operator()(const Info& caseInfo) const {
    return caseInfo.param.name;
  }
};

using benchfw::test::xdrWords;

// A whole outgoing record: head, then the bulk bytes and pad sent beside it.
Bytes assemble(const OutgoingRecord& rec, const Bytes& bulk = {}) {
  // Copies the sealed head (record mark plus XDR words), then the bulk, then zero bytes from
  // kZeroPad up to a four-byte boundary. The 5-byte "*IDN?" gets 3 of them, which gives the
  // trailing word 0x3f000000 in the golden write.
  Bytes out(rec.head().begin(), rec.head().end());
  out.insert(out.end(), bulk.begin(), bulk.end());
  out.insert(out.end(), kZeroPad, kZeroPad + xdrPad(bulk.size()));
  return out;
}

// Messages whose bytes are written out in the VXI-11 and RPC notes.
struct GoldenCase {
  const char* name;
  // Lets gtest print a failing case by its name instead of dumping the struct, whose std::function
  // member it cannot print.
  friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }
  // Builds and seals one record and returns its bytes as they would be sent.
  std::function<Bytes()> encode;
  Bytes expected;
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// The built bytes, record mark included, must equal the expected words exactly.
TEST_P(Golden, EncodesTheDocumentedBytes) { EXPECT_EQ(GetParam().encode(), GetParam().expected); }

// Each expected first word is the last-fragment bit plus the byte count that follows it. For
// example, 0x80000038 is 56 bytes, the fourteen words after it in GetPortCall.
INSTANTIATE_TEST_SUITE_P(
    Rpc, Golden,
    ::testing::Values(
        GoldenCase{"GetPortCall",
                   [] {
                     OutgoingRecord rec;
                     // The call header is xid 1, CALL, RPC version 2, port mapper program 100000
                     // (0x186a0) version 2 and procedure 3, then an AUTH_NONE credential and
                     // verifier written as four zero words.
                     putCallHeader(rec.xdr(), {1, kRpcVersion, portmap::kProgram, portmap::kVersion,
                                               portmap::kProcGetPort});
                     // Asks for the TCP port of program 0x0607af version 1; the port field is 0 in
                     // a query.
                     portmap::putMapping(rec.xdr(), {vxi11::kCoreProgram, 1, portmap::kProtTcp, 0});
                     // Nothing travels beside this head, so seal adds no extra length to the mark.
                     rec.seal(0);
                     return assemble(rec);
                   },
                   xdrWords({0x80000038, 1, 0, 2, 0x186a0, 2, 3, 0, 0, 0, 0, 0x0607af, 1, 6, 0})},
        GoldenCase{"CreateLinkCall",
                   [] {
                     OutgoingRecord rec;
                     putCallHeader(rec.xdr(), {2, kRpcVersion, vxi11::kCoreProgram,
                                               vxi11::kCoreVersion, vxi11::kCreateLink});
                     // Client id 12345 (0x3039), no lock (0), lock timeout 10000 (0x2710), then
                     // "inst0" as length 5 followed by its bytes padded to two words.
                     vxi11::putCreateLinkParms(rec.xdr(), {12345, false, 10000, "inst0"});
                     rec.seal(0);
                     return assemble(rec);
                   },
                   xdrWords({0x80000040, 2, 0, 2, 0x0607af, 1, 10, 0, 0, 0, 0, 0x3039, 0, 0x2710, 5,
                             0x696e7374, 0x30000000})},
        GoldenCase{"GetPortReply",
                   [] {
                     OutgoingRecord rec;
                     // The reply words are xid 1, REPLY, MSG_ACCEPTED, an empty AUTH_NONE verifier
                     // (two zeros) and SUCCESS, followed by the port 1024 (0x400) as the result.
                     putAcceptedReply(rec.xdr(), 1, AcceptStat::success);
                     rec.xdr().putU32(1024);
                     rec.seal(0);
                     return assemble(rec);
                   },
                   xdrWords({0x8000001c, 1, 1, 0, 0, 0, 0, 0x400})},
        GoldenCase{"DeviceWriteWithBulkBesideTheHead",
                   [] {
                     OutgoingRecord rec;
                     putCallHeader(rec.xdr(),
                                   {7, kRpcVersion, vxi11::kCoreProgram, 1, vxi11::kDeviceWrite});
                     // Writes lid 3, io timeout 1000, lock timeout 0, flags END (8) and the data
                     // length 5. It does not write the data itself, which assemble appends
                     // afterwards.
                     vxi11::putWriteParmsHead(rec.xdr(), {3, 1000, 0, vxi11::kFlagEnd, {}}, 5);
                     // The mark must count the 5 bulk bytes and their 3 pad bytes: 60 bytes of
                     // head plus 8 gives the 0x44 in the expected first word.
                     rec.seal(5 + 3);
                     return assemble(rec, {'*', 'I', 'D', 'N', '?'});
                   },
                   xdrWords({0x80000044, 7, 0, 2, 0x0607af, 1, 11, 0, 0, 0, 0, 3, 1000, 0, 8, 5,
                             0x2a49444e, 0x3f000000})}),
    CaseName());

// Every VXI-11 struct survives put then get, trailing opaque data included.
TEST(Vxi11Wire, StructsRoundTrip) {
  // Scratch space for the writers; each block below starts a fresh XdrWriter over it.
  std::uint8_t buf[512];
  const Bytes payload = {'a', 'b', 'c', 0, '\n'};
  Bytes storage;
  // Copies the writer's words into storage, then any bulk and its pad, and returns a reader over
  // that copy. The reader views storage, so it is only good until the next call replaces the
  // contents.
  auto reader = [&](const XdrWriter& w, const Bytes& bulk = {}) {
    storage.assign(w.data(), w.data() + w.size());
    storage.insert(storage.end(), bulk.begin(), bulk.end());
    storage.insert(storage.end(), kZeroPad, kZeroPad + xdrPad(bulk.size()));
    return XdrReader(storage.data(), storage.size());
  };
  {
    XdrWriter w(buf, sizeof buf);
    // A negative client id checks that the signed field survives the trip through an unsigned
    // word.
    vxi11::putCreateLinkParms(w, {-7, true, 100, "gpib0,7"});
    auto r = reader(w);
    vxi11::CreateLinkParms p;
    ASSERT_TRUE(vxi11::getCreateLinkParms(r, &p));
    EXPECT_EQ(p.clientId, -7);
    EXPECT_TRUE(p.lockDevice);
    EXPECT_EQ(p.lockTimeout, 100u);
    EXPECT_EQ(p.device, "gpib0,7");
    // Nothing left over means the getter also consumed the device string's pad.
    EXPECT_EQ(r.remaining(), 0u);
  }
  {
    XdrWriter w(buf, sizeof buf);
    vxi11::putCreateLinkResp(w, {11, 42, 0, 4096});
    auto r = reader(w);
    vxi11::CreateLinkResp p;
    ASSERT_TRUE(vxi11::getCreateLinkResp(r, &p));
    EXPECT_EQ(p.error, 11);
    EXPECT_EQ(p.lid, 42);
    EXPECT_EQ(p.maxRecvSize, 4096u);
  }
  {
    XdrWriter w(buf, sizeof buf);
    vxi11::putWriteParmsHead(w, {5, 2000, 100, vxi11::kFlagEnd | vxi11::kFlagWaitLock, {}},
                             static_cast<std::uint32_t>(payload.size()));
    // The payload, with its NUL and newline, is appended after the head, just as a sent record
    // carries it.
    auto r = reader(w, payload);
    vxi11::WriteParms p;
    ASSERT_TRUE(vxi11::getWriteParms(r, &p));
    EXPECT_EQ(p.lid, 5);
    EXPECT_EQ(p.ioTimeout, 2000u);
    EXPECT_EQ(p.lockTimeout, 100u);
    // 9 is kFlagEnd (8) combined with kFlagWaitLock (1).
    EXPECT_EQ(p.flags, 9);
    EXPECT_EQ(Bytes(p.data.begin(), p.data.end()), payload);
    // Zero remaining shows that the 3 pad bytes after the 5-byte payload were consumed too.
    EXPECT_EQ(r.remaining(), 0u);
  }
  {
    XdrWriter w(buf, sizeof buf);
    vxi11::putReadParms(w, {5, 1024, 3000, 0, vxi11::kFlagTermCharSet, '\n'});
    auto r = reader(w);
    vxi11::ReadParms p;
    ASSERT_TRUE(vxi11::getReadParms(r, &p));
    EXPECT_EQ(p.requestSize, 1024u);
    EXPECT_EQ(p.ioTimeout, 3000u);
    EXPECT_EQ(p.flags, vxi11::kFlagTermCharSet);
    EXPECT_EQ(p.termChar, '\n');
  }
  {
    XdrWriter w(buf, sizeof buf);
    vxi11::putReadRespHead(w, {0, vxi11::kReasonEnd, {}},
                           static_cast<std::uint32_t>(payload.size()));
    auto r = reader(w, payload);
    vxi11::ReadResp p;
    ASSERT_TRUE(vxi11::getReadResp(r, &p));
    EXPECT_EQ(p.reason, vxi11::kReasonEnd);
    EXPECT_EQ(Bytes(p.data.begin(), p.data.end()), payload);
  }
  {
    // Generic parms put lock_timeout before io_timeout.
    XdrWriter w(buf, sizeof buf);
    vxi11::putGenericParms(w, {1, 0, 10, 20});
    EXPECT_EQ(Bytes(w.data(), w.data() + w.size()), xdrWords({1, 0, 10, 20}));
    auto r = reader(w);
    vxi11::GenericParms p;
    ASSERT_TRUE(vxi11::getGenericParms(r, &p));
    EXPECT_EQ(p.lockTimeout, 10u);
    EXPECT_EQ(p.ioTimeout, 20u);
  }
  {
    XdrWriter w(buf, sizeof buf);
    vxi11::putReadStbResp(w, {0, 0x50});
    // Two structs are written back to back in one buffer; reading both in order checks that each
    // getter takes exactly its own words.
    vxi11::putLockParms(w, {3, vxi11::kFlagWaitLock, 500});
    auto r = reader(w);
    vxi11::ReadStbResp s;
    vxi11::LockParms l;
    ASSERT_TRUE(vxi11::getReadStbResp(r, &s));
    ASSERT_TRUE(vxi11::getLockParms(r, &l));
    EXPECT_EQ(s.stb, 0x50);
    EXPECT_EQ(l.lockTimeout, 500u);
  }
}

// --- Record marking -------------------------------------------------------

// Builds a record out of fragments of the given sizes (the last one flagged).
Bytes fragmented(const Bytes& record, const std::vector<std::size_t>& sizes) {
  // The sizes must sum to no more than record.size(); nothing here checks that. Sizes {5, 17, 3}
  // give marks 5, 17 and 0x80000003, each followed by its slice of the record.
  Bytes out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const bool last = i + 1 == sizes.size();
    std::uint8_t mark[4];
    // RFC 5531 §11: bit 31 marks the last fragment, bits 0-30 its length.
    storeBe32(mark, (last ? 0x80000000u : 0u) | static_cast<std::uint32_t>(sizes[i]));
    out.insert(out.end(), mark, mark + 4);
    out.insert(out.end(), record.begin() + at, record.begin() + at + sizes[i]);
    at += sizes[i];
  }
  return out;
}

struct RecordCase {
  const char* name;
  friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::size_t> fragments;  // sizes, summing to the record length
  std::size_t segment;                 // bytes handed over per TCP read
};

class Records : public ::testing::TestWithParam<RecordCase> {};

// Two records back to back on one stream, cut into segments of any size:
// each comes out whole and the reader never eats into the next one.
TEST_P(Records, ReassembleAcrossSegments) {
  const auto& c = GetParam();
  std::size_t total = 0;
  for (std::size_t s : c.fragments) total += s;
  Bytes first(total), second = {9, 8, 7, 6};
  // The byte pattern 1, 8, 15, … (wrapping at 256) makes any shifted, dropped or duplicated byte
  // show up in the comparison.
  for (std::size_t i = 0; i < total; ++i) first[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Bytes stream = fragmented(first, c.fragments);
  // A second 4-byte record placed right after the first checks that the assembler stops at the
  // record boundary.
  const Bytes tail = fragmented(second, {4});
  stream.insert(stream.end(), tail.begin(), tail.end());

  // The 1 MiB cap lies far above the largest case (70000 bytes), so no case here hits it.
  RecordAssembler rec(1 << 20);
  std::vector<Bytes> got;
  for (std::size_t at = 0; at < stream.size();) {
    // The last segment may be shorter than c.segment.
    const std::size_t n = std::min(c.segment, stream.size() - at);
    std::size_t used = 0;
    while (used < n) {
      // feed reports how many bytes it took. It can stop short at the end of a record, so the rest
      // of the segment is fed again after reset.
      used += rec.feed(stream.data() + at + used, n - used);
      if (rec.complete()) {
        got.emplace_back(rec.record().begin(), rec.record().end());
        rec.reset();
      }
    }
    at += n;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], second);
  // After both records, no partial mark or fragment may be left pending.
  EXPECT_TRUE(rec.idle());
}

// Zero-length fragments, a zero-length last fragment and a record made only of a mark must all be
// accepted. The 70000-byte case needs a length wider than 16 bits and arrives over many segments.
INSTANTIATE_TEST_SUITE_P(Rpc, Records,
                         ::testing::Values(RecordCase{"OneFragmentWhole", {40}, 4096},
                                           RecordCase{"OneFragmentByteByByte", {40}, 1},
                                           RecordCase{"ThreeFragmentsOddSegments", {5, 17, 3}, 3},
                                           RecordCase{
                                               "EmptyFragmentsInsideAndLast", {8, 0, 12, 0}, 5},
                                           RecordCase{"EmptyRecord", {0}, 2},
                                           RecordCase{"LargeFragmentSmallSegments", {70000}, 1448}),
                         CaseName());

TEST(RecordAssembler, RefusesARecordBeyondTheCapWithoutAllocatingIt) {
  // 700 and 800 each fit under 1024 on their own, but their total of 1500 does not.
  RecordAssembler rec(1024);
  // Two fragments that fit alone but not together, then a hostile 2 GiB one.
  const Bytes stream = fragmented(Bytes(1500), {700, 800});
  rec.feed(stream.data(), stream.size());
  EXPECT_TRUE(rec.tooLarge());

  RecordAssembler hostile(1024);
  // 0xFFFFFFFF is the last-fragment bit plus the largest possible length, 0x7FFFFFFF.
  const Bytes mark = xdrWords({0xFFFFFFFF});
  hostile.feed(mark.data(), mark.size());
  EXPECT_TRUE(hostile.tooLarge());
  // No byte of the oversized record was buffered.
  EXPECT_TRUE(hostile.record().empty());
}

// --- Decoders against hostile and sloppy peers ----------------------------

TEST(XdrReader, OpaqueLengthsAreCheckedAndPadIsTolerated) {
  {
    const Bytes b = xdrWords({8, 0x41424344});  // claims 8, holds 4
    XdrReader r(b.data(), b.size());
    std::span<const std::uint8_t> v;
    // The length word reads 8 but only 4 bytes follow, so the opaque fails even under the cap of
    // 100.
    EXPECT_FALSE(r.getOpaque(&v, 100));
    std::uint32_t x = 0;
    // After the failure 4 bytes remain, enough for a word, yet getU32 still fails: one failure
    // ends all further reading.
    EXPECT_FALSE(r.getU32(&x)) << "failure is sticky";
  }
  {
    const Bytes b = xdrWords({5, 0x41424344, 0x45000000});
    XdrReader r(b.data(), b.size());
    std::span<const std::uint8_t> v;
    // All 5 bytes are present, but the caller's cap of 4 refuses them.
    EXPECT_FALSE(r.getOpaque(&v, 4)) << "over the caller's cap";
  }
  {
    const Bytes b = xdrWords({3, 0x414243FF, 7});  // non-zero pad byte
    XdrReader r(b.data(), b.size());
    std::span<const std::uint8_t> v;
    std::uint32_t next = 0;
    // Pad bytes are skipped without checking that they are zero, and the next word, 7, is read
    // after them.
    ASSERT_TRUE(r.getOpaque(&v, 16));
    EXPECT_EQ(std::string(v.begin(), v.end()), "ABC");
    ASSERT_TRUE(r.getU32(&next));
    EXPECT_EQ(next, 7u);
  }
  {
    Bytes b = xdrWords({3});
    b.insert(b.end(), {'A', 'B', 'C'});  // pad cut off by the end of the record
    XdrReader r(b.data(), b.size());
    std::span<const std::uint8_t> v;
    // The last opaque of a record may end without its pad.
    EXPECT_TRUE(r.getOpaque(&v, 16));
  }
}

struct ReplyCase {
  const char* name;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
  Bytes bytes;
  bool decodes;
  ReplyHeader expected;
  std::uint32_t resultWord;  // the first word of results, when succeeded
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, Decode) {
  const auto& c = GetParam();
  XdrReader r(c.bytes.data(), c.bytes.size());
  ReplyHeader h;
  // Decoding must succeed exactly when the case says so; the fields are checked only when it does.
  ASSERT_EQ(getReplyHeader(r, &h), c.decodes);
  if (!c.decodes) return;
  EXPECT_EQ(h.xid, c.expected.xid);
  EXPECT_EQ(h.accepted, c.expected.accepted);
  EXPECT_EQ(h.status, c.expected.status);
  EXPECT_EQ(h.low, c.expected.low);
  EXPECT_EQ(h.high, c.expected.high);
  // On success the next word must be the first result, which shows the header took no more and no
  // fewer words than its own.
  if (h.succeeded()) {
    std::uint32_t w = 0;
    ASSERT_TRUE(r.getU32(&w));
    EXPECT_EQ(w, c.resultWord);
  }
}

// Expected headers list xid, accepted, status, low and high. ProgMismatch carries the supported
// range 1..1, a denied RPC_MISMATCH the range 2..2, and AUTH_ERROR puts its auth status 5 in low.
// A verifier of length 6 takes two words (6 bytes plus 2 pad), while HugeVerifier claims 65536
// bytes with only one word after it.
INSTANTIATE_TEST_SUITE_P(
    Rpc, Replies,
    ::testing::Values(
        ReplyCase{"Success", xdrWords({9, 1, 0, 0, 0, 0, 1234}), true, {9, true, 0, 0, 0}, 1234},
        // A verifier with a body: skipped by its length, not assumed empty.
        ReplyCase{"VerifierWithBody",
                  xdrWords({9, 1, 0, 1, 6, 0x01020304, 0x0506FFFF, 0, 77}),
                  true,
                  {9, true, 0, 0, 0},
                  77},
        ReplyCase{"ProgMismatch", xdrWords({3, 1, 0, 0, 0, 2, 1, 1}), true, {3, true, 2, 1, 1}, 0},
        ReplyCase{"ProcUnavail", xdrWords({3, 1, 0, 0, 0, 3}), true, {3, true, 3, 0, 0}, 0},
        ReplyCase{"DeniedRpcMismatch", xdrWords({4, 1, 1, 0, 2, 2}), true, {4, false, 0, 2, 2}, 0},
        ReplyCase{"DeniedAuth", xdrWords({4, 1, 1, 1, 5}), true, {4, false, 1, 5, 0}, 0},
        ReplyCase{"ACallIsNoReply", xdrWords({4, 0, 2, 0x0607af, 1, 10}), false, {}, 0},
        ReplyCase{"BadReplyStat", xdrWords({4, 1, 2, 0}), false, {}, 0},
        ReplyCase{"Truncated", xdrWords({4, 1, 0, 0}), false, {}, 0},
        ReplyCase{"HugeVerifier", xdrWords({4, 1, 0, 0, 0x10000, 0}), false, {}, 0}),
    CaseName());

TEST(CallHeader, SkipsCredentialsOfAnyFlavour) {
  // AUTH_SYS credential with a 12-byte body, as some clients send.
  Bytes b = xdrWords({5, 0, 2, 0x0607AF, 1, 13, 1, 12, 0, 0, 0, 0, 0, 42});  // device_readstb
  // The words are xid 5, CALL, version 2, program 0x0607AF version 1 and procedure 13. Then come
  // AUTH_SYS (1) with a 12-byte body of three words, an empty verifier, and the argument 42.
  XdrReader r(b.data(), b.size());
  CallHeader h;
  ASSERT_TRUE(getCallHeader(r, &h));
  EXPECT_EQ(h.xid, 5u);
  EXPECT_EQ(h.procedure, 13u);
  // Reading 42 right after the header shows that both the 12-byte credential body and the verifier
  // were skipped.
  std::uint32_t arg = 0;
  ASSERT_TRUE(r.getU32(&arg));
  EXPECT_EQ(arg, 42u);
}

// --- The numbers, against the standards -----------------------------------

// Every protocol number the codec, the client and the simulator share,
// written out from the standard that defines it. A number misread in the
// headers would otherwise be misread the same way on both sides and pass
// every round trip.
struct Number {
  const char* name;
  std::uint32_t ours;
  std::uint32_t standard;
};

// Uses EXPECT rather than ASSERT, so every mismatch in a table is reported, each tagged with its
// name.
void expectStandard(std::initializer_list<Number> table) {
  for (const Number& n : table) EXPECT_EQ(n.ours, n.standard) << n.name;
}

// In each row, ours is the codec's constant and standard is the value written out here. The enum
// classes are cast so they compare as plain words.
TEST(Numbers, OncRpc) {
  // RFC 5531 §9 (msg_type, reply_stat, accept_stat, reject_stat, rpcvers),
  // §8.2 (auth_flavor), §11 (record marking).
  expectStandard({
      {"rpcvers", kRpcVersion, 2},
      {"CALL", kMsgCall, 0},
      {"REPLY", kMsgReply, 1},
      {"AUTH_NONE", kAuthNone, 0},
      {"SUCCESS", static_cast<std::uint32_t>(AcceptStat::success), 0},
      {"PROG_UNAVAIL", static_cast<std::uint32_t>(AcceptStat::progUnavail), 1},
      {"PROG_MISMATCH", static_cast<std::uint32_t>(AcceptStat::progMismatch), 2},
      {"PROC_UNAVAIL", static_cast<std::uint32_t>(AcceptStat::procUnavail), 3},
      {"GARBAGE_ARGS", static_cast<std::uint32_t>(AcceptStat::garbageArgs), 4},
      {"SYSTEM_ERR", static_cast<std::uint32_t>(AcceptStat::systemErr), 5},
      {"RPC_MISMATCH", static_cast<std::uint32_t>(RejectStat::rpcMismatch), 0},
      {"AUTH_ERROR", static_cast<std::uint32_t>(RejectStat::authError), 1},
      {"last fragment", kLastFragment, 0x80000000},
      {"fragment length", kFragmentLengthMask, 0x7FFFFFFF},
  });
  // RFC 1833 §3: the port mapper, version 2.
  expectStandard({
      {"PMAP_PROG", portmap::kProgram, 100000},
      {"PMAP_VERS", portmap::kVersion, 2},
      {"PMAPPROC_NULL", portmap::kProcNull, 0},
      {"PMAPPROC_GETPORT", portmap::kProcGetPort, 3},
      {"IPPROTO_TCP", portmap::kProtTcp, 6},
      {"IPPROTO_UDP", portmap::kProtUdp, 17},
      {"port", portmap::kStandardPort, 111},
  });
}

// The same check for the VXI-11 core channel: procedure numbers, flag bits, read reasons and error
// codes.
TEST(Numbers, Vxi11CoreChannel) {
  // The VXI-11 RPCL: program DEVICE_CORE and its procedures.
  expectStandard({
      {"DEVICE_CORE", vxi11::kCoreProgram, 0x0607AF},
      {"DEVICE_CORE_VERSION", vxi11::kCoreVersion, 1},
      {"create_link", vxi11::kCreateLink, 10},
      {"device_write", vxi11::kDeviceWrite, 11},
      {"device_read", vxi11::kDeviceRead, 12},
      {"device_readstb", vxi11::kDeviceReadStb, 13},
      {"device_trigger", vxi11::kDeviceTrigger, 14},
      {"device_clear", vxi11::kDeviceClear, 15},
      {"device_remote", vxi11::kDeviceRemote, 16},
      {"device_local", vxi11::kDeviceLocal, 17},
      {"device_lock", vxi11::kDeviceLock, 18},
      {"device_unlock", vxi11::kDeviceUnlock, 19},
      {"device_enable_srq", vxi11::kDeviceEnableSrq, 20},
      {"device_docmd", vxi11::kDeviceDocmd, 22},
      {"destroy_link", vxi11::kDestroyLink, 23},
      {"create_intr_chan", vxi11::kCreateIntrChan, 25},
      {"destroy_intr_chan", vxi11::kDestroyIntrChan, 26},
  });
  // Operation flags and read reasons (Device_Flags, Device_ReadResp.reason).
  expectStandard({
      {"waitlock", static_cast<std::uint32_t>(vxi11::kFlagWaitLock), 0x01},
      {"end", static_cast<std::uint32_t>(vxi11::kFlagEnd), 0x08},
      {"termchrset", static_cast<std::uint32_t>(vxi11::kFlagTermCharSet), 0x80},
      {"REQCNT", static_cast<std::uint32_t>(vxi11::kReasonRequestCount), 1},
      {"CHR", static_cast<std::uint32_t>(vxi11::kReasonTermChar), 2},
      {"END", static_cast<std::uint32_t>(vxi11::kReasonEnd), 4},
  });
  // Device_ErrorCode.
  expectStandard({
      {"no error", vxi11::kNoError, 0},
      {"syntax error", vxi11::kSyntaxError, 1},
      {"device not accessible", vxi11::kDeviceNotAccessible, 3},
      {"invalid link identifier", vxi11::kInvalidLinkId, 4},
      {"parameter error", vxi11::kParameterError, 5},
      {"channel not established", vxi11::kChannelNotEstablished, 6},
      {"operation not supported", vxi11::kOperationNotSupported, 8},
      {"out of resources", vxi11::kOutOfResources, 9},
      {"device locked by another link", vxi11::kDeviceLocked, 11},
      {"no lock held by this link", vxi11::kNoLockHeld, 12},
      {"I/O timeout", vxi11::kIoTimeout, 15},
      {"I/O error", vxi11::kIoError, 17},
      {"invalid address", vxi11::kInvalidAddress, 21},
      {"abort", vxi11::kAbort, 23},
      {"channel already established", vxi11::kChannelAlreadyEstablished, 29},
  });
}

// The VXI-11 structs whose layout no golden message above shows, as the
// RPCL orders their fields (each scalar one XDR word, RFC 4506 §4; a char
// or ushort takes a whole word, value in the low byte): what our side
// sends, and what it reads from a device.
TEST(Vxi11Wire, StructLayoutsAreTheRpcls) {
  std::uint8_t buf[256];
  {
    XdrWriter w(buf, sizeof buf);  // Device_ReadParms
    // lid 7, request size 1024, io timeout 3000, lock timeout 500, flags termchrset (0x80) and
    // term char '\r', which fills a whole word as 0x0D.
    vxi11::putReadParms(w, {7, 1024, 3000, 500, 0x80, '\r'});
    EXPECT_EQ(Bytes(w.data(), w.data() + w.size()), xdrWords({7, 1024, 3000, 500, 0x80, 0x0D}));
  }
  {
    XdrWriter w(buf, sizeof buf);  // Device_LockParms
    // lid 7, flags waitlock (1), lock timeout 250.
    vxi11::putLockParms(w, {7, 1, 250});
    EXPECT_EQ(Bytes(w.data(), w.data() + w.size()), xdrWords({7, 1, 250}));
  }
  {
    const Bytes b = xdrWords({0, 7, 4321, 65536});  // Create_LinkResp
    // Read as error 0, lid 7, abort port 4321 and max receive size 65536.
    XdrReader r(b.data(), b.size());
    vxi11::CreateLinkResp resp;
    ASSERT_TRUE(vxi11::getCreateLinkResp(r, &resp));
    EXPECT_EQ(resp.lid, 7);
    EXPECT_EQ(resp.abortPort, 4321u);
    EXPECT_EQ(resp.maxRecvSize, 65536u);
  }
  {
    const Bytes b = xdrWords({15, 3});  // Device_WriteResp
    // Error 15 (I/O timeout in the table above) with 3 bytes written.
    XdrReader r(b.data(), b.size());
    vxi11::WriteResp resp;
    ASSERT_TRUE(vxi11::getWriteResp(r, &resp));
    EXPECT_EQ(resp.error, 15);
    EXPECT_EQ(resp.size, 3u);
  }
  {
    const Bytes b = xdrWords({0, 6, 3, 0x6F6B0A00});  // Device_ReadResp: END|CHR, "ok\n"
    // Reason 6 is END (4) combined with CHR (2). After the length 3, the bytes "ok\n" and one pad
    // byte share the last word.
    XdrReader r(b.data(), b.size());
    vxi11::ReadResp resp;
    ASSERT_TRUE(vxi11::getReadResp(r, &resp));
    EXPECT_EQ(resp.reason, 6);
    EXPECT_EQ(std::string(resp.data.begin(), resp.data.end()), "ok\n");
  }
  {
    const Bytes b = xdrWords({0, 0x51});  // Device_ReadStbResp
    // Error 0, then the status byte 0x51 in the low byte of its word.
    XdrReader r(b.data(), b.size());
    vxi11::ReadStbResp resp;
    ASSERT_TRUE(vxi11::getReadStbResp(r, &resp));
    EXPECT_EQ(resp.stb, 0x51);
  }
}

}  // namespace
