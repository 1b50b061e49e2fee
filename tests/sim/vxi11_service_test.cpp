// The simulator's VXI-11 service from the wire: the portmapper over TCP and
// UDP, the core channel's calls and their error codes, the device lock
// between connections, and a restart that drops links and refuses while
// the instrument is down. Plain RPC over loopback, ephemeral ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/core/instrument.h"
#include "sim/fronts/vxi11/vxi11_server.h"
#include "sim_test_support.h"
#include "wire/portmap.h"
#include "wire/rpc/message.h"
#include "wire/rpc/outgoing.h"
#include "wire/rpc/record.h"
#include "wire/vxi11.h"

namespace benchfw::sim {
namespace {

using namespace std::chrono_literals;
namespace vxi = wire::rpc::vxi11;
namespace pm = wire::rpc::portmap;
using Bytes = std::vector<std::uint8_t>;

// A decoded reply: its RPC header, and the bytes after it, which are the procedure's results as
// big-endian XDR words.
struct Reply {
  wire::rpc::ReplyHeader header;
  Bytes results;
  // The i-th result word; a marker value when the results are shorter.
  std::int32_t word(std::size_t i) const {
    // Word i spans bytes 4i to 4i+3, so it needs 4(i+1) bytes: word 2 needs 12.
    if (results.size() < 4 * (i + 1)) return -999;
    return static_cast<std::int32_t>(wire::rpc::loadBe32(results.data() + 4 * i));
  }
};

// Arguments of a call, as XDR.
class Args {
 public:
  Args& u32(std::uint32_t v) {
    w_.putU32(v);
    return *this;
  }
  Args& str(const std::string& s) {
    w_.putString(s);
    return *this;
  }
  // Only what has been written so far, the writer's size, not all 8192 bytes of the buffer.
  Bytes bytes() const { return Bytes(buf_, buf_ + w_.size()); }

 private:
  std::uint8_t buf_[8192];
  wire::rpc::XdrWriter w_{buf_, sizeof buf_};
};

// A blocking RPC client with bounded receives; nullopt when the connection
// closes or nothing comes.
class RpcClient {
 public:
  RpcClient() = default;
  // Connected clients are returned by value. The source is left with -1 so its destructor closes
  // nothing, and the xid counter carries over so call() still matches replies.
  RpcClient(RpcClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), udp_(other.udp_), xid_(other.xid_) {}
  RpcClient& operator=(RpcClient&&) = delete;
  ~RpcClient() { disconnect(); }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // The transport is recorded before connecting, so send() and receive() frame for it whatever
  // connect returns.
  bool connectTo(std::uint16_t port, int type = SOCK_STREAM, const char* address = "127.0.0.1") {
    udp_ = type == SOCK_DGRAM;
    return testing_support::connectLoopback(&fd_, port, type, address);
  }
  // Waits, with a bound, for a refused port to listen again.
  bool connectWithin(std::uint16_t port, std::chrono::milliseconds bound) {
    // Each try goes through connectTo(), which closes the previous socket and opens a new one.
    return testing_support::connectWithin(bound, [&] { return connectTo(port); });
  }

  std::optional<Reply> call(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                            const Bytes& args = {}) {
    if (!send(prog, vers, proc, args)) return std::nullopt;
    auto reply = receive();
    // A reply to an earlier send() whose answer was never read has an older xid and counts as no
    // answer.
    if (!reply || reply->header.xid != xid_) return std::nullopt;
    return reply;
  }
  // A call whose reply is left for receive(); false when it cannot be sent.
  bool send(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, const Bytes& args = {}) {
    wire::rpc::OutgoingRecord rec;
    // The xid is bumped before each call, so the first call made by a fresh client carries 101.
    wire::rpc::putCallHeader(rec.xdr(), {++xid_, wire::rpc::kRpcVersion, prog, vers, proc});
    if (!rec.seal(args.size())) return false;
    // Over UDP a datagram is the whole message, so the 4-byte TCP record mark at the front of the
    // head is left off.
    Bytes out(rec.head().begin() + (udp_ ? 4 : 0), rec.head().end());
    out.insert(out.end(), args.begin(), args.end());
    // MSG_NOSIGNAL turns a send on a dropped connection into a failed return instead of SIGPIPE. A
    // partial send also counts as failure.
    return ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }
  // The next reply, whichever call it answers.
  std::optional<Reply> receive() {
    Bytes record;
    if (udp_) {
      // Room for the largest possible datagram; the buffer is then cut to what arrived.
      record.resize(65536);
      const ssize_t n = recv(fd_, record.data(), record.size(), 0);
      // Zero or less covers a closed socket and the 5 s receive bound set by connectLoopback().
      if (n <= 0) return std::nullopt;
      record.resize(static_cast<std::size_t>(n));
    } else {
      // Reassembles record fragments into one record, bounded at 1 << 22 = 4194304 bytes.
      wire::rpc::RecordAssembler in(1 << 22);
      while (!in.done()) {
        std::size_t room = 0;
        std::uint8_t* at = in.prepare(&room);
        const ssize_t n = recv(fd_, at, room, 0);
        // A close or a timed-out receive in mid-record gives no reply at all, not a partial one.
        if (n <= 0) return std::nullopt;
        in.commit(static_cast<std::size_t>(n));
      }
      record.assign(in.record().begin(), in.record().end());
    }
    wire::rpc::XdrReader r(record.data(), record.size());
    Reply reply;
    if (!wire::rpc::getReplyHeader(r, &reply.header)) return std::nullopt;
    // The results are whatever the header reader left unconsumed, taken from the end of the
    // record.
    reply.results.assign(record.end() - static_cast<std::ptrdiff_t>(r.remaining()), record.end());
    return reply;
  }
  std::uint32_t lastXid() const { return xid_; }
  std::optional<Reply> core(std::uint32_t proc, const Bytes& args) {
    return call(vxi::kCoreProgram, vxi::kCoreVersion, proc, args);
  }
  // create_link; returns {error, lid}.
  std::pair<std::int32_t, std::int32_t> link(const std::string& device = "inst0", bool lock = false,
                                             std::uint32_t lockMs = 0) {
    // create_link arguments in order: client id 1, lock flag, lock timeout in ms, device name.
    const auto r = core(vxi::kCreateLink, Args().u32(1).u32(lock).u32(lockMs).str(device).bytes());
    // {-1, -1} marks "no reply", which no device error uses.
    if (!r) return {-1, -1};
    return {r->word(0), r->word(1)};
  }
  std::int32_t write(std::int32_t lid, const std::string& data, std::int32_t flags = vxi::kFlagEnd,
                     std::uint32_t lockMs = 0) {
    // device_write arguments in order: link id, io_timeout of 1000 ms, lock_timeout, flags, data.
    const auto r =
        core(vxi::kDeviceWrite, Args().u32(lid).u32(1000).u32(lockMs).u32(flags).str(data).bytes());
    return r ? r->word(0) : -1;
  }

 private:
  int fd_ = -1;
  bool udp_ = false;
  std::uint32_t xid_ = 100;
};

class Vxi11Service : public ::testing::Test {
 protected:
  void startService(std::chrono::milliseconds restartTime = 3000ms,
                    const char* address = "127.0.0.1") {
    config_.restartTime = restartTime;
    instrument_.emplace(config_, log_);
    Vxi11Options options;
    // Port 0 lets the system pick one; the tests ask portmapperPort() for it.
    options.portmapperPort = 0;
    // CoreCallsAnswerWithDeviceErrors checks this value in create_link's reply, and that a write
    // of 2049 bytes is a parameter error.
    options.maxRecvSize = 2048;
    server_.emplace(*instrument_, options);
    std::string error;
    ASSERT_TRUE(server_->bind(address, &error)) << error;
    ASSERT_TRUE(testing_support::startRunning(*instrument_, *server_));
  }
  void TearDown() override {
    if (instrument_) testing_support::stopRunning(*instrument_, *server_);
  }
  // EXPECT rather than ASSERT because the method returns a value. On failure the test goes on with
  // an unconnected client, whose calls then fail.
  RpcClient connected() {
    RpcClient c;
    EXPECT_TRUE(c.connectWithin(server_->corePort(), 5s));
    return c;
  }

  DialogueLog log_;
  InstrumentConfig config_;
  std::optional<Instrument> instrument_;
  std::optional<Vxi11Server> server_;
};

class Portmapper : public Vxi11Service, public ::testing::WithParamInterface<const char*> {};

TEST_P(Portmapper, AnswersOverTcpAndUdp) {
  const char* address = GetParam();
  startService(3000ms, address);
  // The same three lookups are made over each transport, each on a fresh socket.
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "tcp" : "udp");
    RpcClient pmap;
    ASSERT_TRUE(testing_support::connectWithin(
        5s, [&] { return pmap.connectTo(server_->portmapperPort(), type, address); }));
    auto getport = [&](std::uint32_t prog, std::uint32_t vers, std::uint32_t prot) {
      const auto r = pmap.call(pm::kProgram, pm::kVersion, pm::kProcGetPort,
                               Args().u32(prog).u32(vers).u32(prot).u32(0).bytes());
      // -1 marks a missing or unsuccessful reply. A successful 0 means the program is not
      // registered for that protocol.
      return r && r->header.succeeded() ? r->word(0) : -1;
    };
    EXPECT_EQ(getport(vxi::kCoreProgram, 1, pm::kProtTcp), server_->corePort());
    // The core channel is registered for TCP only.
    EXPECT_EQ(getport(vxi::kCoreProgram, 1, pm::kProtUdp), 0);
    EXPECT_EQ(getport(vxi::kCoreProgram + 1, 1, pm::kProtTcp), 0);
    EXPECT_TRUE(pmap.call(pm::kProgram, pm::kVersion, pm::kProcNull)->header.succeeded());
  }
}

// Suite names are built from the index, since parameter names may only hold letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Vxi11, Portmapper, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& row) {
                           return std::string(row.index == 0 ? "Ipv4" : "Ipv6");
                         });

struct RejectCase {
  const char* name;
  std::uint32_t program, version, procedure;
  Bytes args;
  wire::rpc::AcceptStat expected;
  // Printing only the name keeps the framework from dumping the argument bytes in its messages.
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class Rejections : public Vxi11Service, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Rejections, AnswerAtTheRpcLevelAndKeepTheConnection) {
  startService();
  RpcClient c = connected();
  const auto& p = GetParam();
  const auto r = c.call(p.program, p.version, p.procedure, p.args);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->header.accepted);
  EXPECT_EQ(r->header.status, static_cast<std::uint32_t>(p.expected));
  if (p.expected == wire::rpc::AcceptStat::progMismatch) {
    // Only one version of each program is served, so low and high both name it: 2 for the
    // portmapper, 1 for the core channel.
    EXPECT_EQ(r->header.low, p.program == pm::kProgram ? 2u : 1u);
    EXPECT_EQ(r->header.high, r->header.low);
  }
  // A rejection is an RPC-level answer, and a link created afterwards on the same connection still
  // succeeds.
  EXPECT_EQ(c.link().first, 0) << "the connection still serves";
}

// The rows cover an unknown program, unsupported versions, unknown procedures, and arguments that
// do not decode: a create_link cut after its first word, and a 300-character device name.
INSTANTIATE_TEST_SUITE_P(
    Vxi11, Rejections,
    ::testing::Values(
        RejectCase{"UnknownProgram", 0x0607B0, 1, 1, {}, wire::rpc::AcceptStat::progUnavail},
        RejectCase{
            "CoreVersion2", vxi::kCoreProgram, 2, 10, {}, wire::rpc::AcceptStat::progMismatch},
        RejectCase{"PortmapVersion3", pm::kProgram, 3, 3, {}, wire::rpc::AcceptStat::progMismatch},
        RejectCase{
            "NoProcedure21", vxi::kCoreProgram, 1, 21, {}, wire::rpc::AcceptStat::procUnavail},
        RejectCase{"PortmapDump", pm::kProgram, 2, 4, {}, wire::rpc::AcceptStat::procUnavail},
        RejectCase{"TruncatedCreateLink", vxi::kCoreProgram, 1, 10, Args().u32(1).bytes(),
                   wire::rpc::AcceptStat::garbageArgs},
        RejectCase{"HugeDeviceName", vxi::kCoreProgram, 1, 10,
                   Args().u32(1).u32(0).u32(0).str(std::string(300, 'x')).bytes(),
                   wire::rpc::AcceptStat::garbageArgs}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The device's own errors, each from a call that makes it.
TEST_F(Vxi11Service, CoreCallsAnswerWithDeviceErrors) {
  startService();
  RpcClient c = connected();
  EXPECT_EQ(c.link("inst1").first, vxi::kDeviceNotAccessible);
  // As a LAN/GPIB gateway: the device at the instrument's GPIB address only.
  EXPECT_EQ(c.link("gpib0,5").first, vxi::kDeviceNotAccessible);
  EXPECT_EQ(c.link("gpib1,17").first, vxi::kDeviceNotAccessible);
  // Names match regardless of case: "GPIB0,17" links, and so does "INST0" below.
  EXPECT_EQ(c.link("GPIB0,17").first, 0);
  const auto [error, lid] = c.link();
  ASSERT_EQ(error, 0);
  const auto created = c.core(vxi::kCreateLink, Args().u32(1).u32(0).u32(0).str("INST0").bytes());
  // create_link's reply words are error, link id, abort port and maxRecvSize, so word 3 is the
  // size.
  EXPECT_EQ(created->word(3), 2048) << "maxRecvSize as configured";

  EXPECT_EQ(c.write(lid + 1000, "*CLS\n"), vxi::kInvalidLinkId);
  // One byte more than the configured maxRecvSize of 2048.
  EXPECT_EQ(c.write(lid, std::string(2049, 'x')), vxi::kParameterError);
  EXPECT_EQ(c.core(vxi::kDeviceUnlock, Args().u32(lid).bytes())->word(0), vxi::kNoLockHeld);
  EXPECT_EQ(c.core(vxi::kDeviceTrigger, Args().u32(lid).u32(0).u32(0).u32(100).bytes())->word(0),
            vxi::kOperationNotSupported);
  // Nothing asked: the read waits io_timeout, then 15 (and -420 is queued).
  const auto read =
      c.core(vxi::kDeviceRead, Args().u32(lid).u32(100).u32(50).u32(0).u32(0).u32(0).bytes());
  EXPECT_EQ(read->word(0), vxi::kIoTimeout);
  EXPECT_EQ(instrument_->errorQueue().back().code, -420);
  EXPECT_EQ(c.core(vxi::kDestroyLink, Args().u32(lid).bytes())->word(0), 0);
  // A destroyed link id stays invalid, so a second destroy fails.
  EXPECT_EQ(c.core(vxi::kDestroyLink, Args().u32(lid).bytes())->word(0), vxi::kInvalidLinkId);

  // Each link has its own queues: one connection holds a bounded number.
  std::int32_t linkError = 0;
  // Links are created until the first error. The cap of 1000 keeps the loop finite if no limit is
  // ever reached.
  for (int i = 0; i < 1000 && linkError == 0; ++i) linkError = c.link().first;
  EXPECT_EQ(linkError, vxi::kOutOfResources);
}

// Silence closes a connection after the idle time-out, but not while the
// instrument is still working on a response for one of its links.
TEST_F(Vxi11Service, QuietConnectionsCloseButWaitingOnesStay) {
  config_.idleTimeout = 1000ms;
  config_.faults.opcDelay = 4000ms;
  startService();
  RpcClient c = connected();
  const auto lid = c.link().second;
  ASSERT_EQ(c.write(lid, "*OPC?\n"), 0);
  RpcClient quiet = connected();
  // 2.5 s of silence passes the 1 s idle time-out but ends before the 4 s *OPC? delay does.
  std::this_thread::sleep_for(2500ms);  // silent, while *OPC? is worked on
  const auto r =
      c.core(vxi::kDeviceRead, Args().u32(lid).u32(100).u32(5000).u32(0).u32(0).u32(0).bytes());
  ASSERT_TRUE(r) << "the waiting connection stays";
  EXPECT_EQ(r->word(0), 0);
  // A read reply holds error, reason and data length as words 0 to 2, and the data starts at byte
  // 12.
  EXPECT_EQ(std::string(r->results.begin() + 12, r->results.begin() + 12 + r->word(2)), "1\n");
  // -1 means no reply came, because the connection had been closed.
  EXPECT_EQ(quiet.link().first, -1) << "the quiet one was closed";
}

// A message in chunks: only the chunk with END ends it. The response comes
// back in pieces of requestSize, END on the last; with termchrset a read
// stops at the termination character.
TEST_F(Vxi11Service, MessagesSpanWritesAndResponsesSpanReads) {
  startService();
  RpcClient c = connected();
  const auto lid = c.link().second;
  // Flags 0 means no END, so the device keeps "*ID" and waits for more.
  ASSERT_EQ(c.write(lid, "*ID", 0), 0);
  ASSERT_EQ(c.write(lid, "N?", vxi::kFlagEnd), 0) << "END alone ends the message";
  std::string response;
  std::int32_t reason = 0;
  while (!(reason & vxi::kReasonEnd)) {
    // With requestSize 10 the 37-byte identity comes back as 10, 10, 10 and 7 bytes. The first
    // three reads end for the request count, and the last one ends with END.
    const auto r =
        c.core(vxi::kDeviceRead, Args().u32(lid).u32(10).u32(1000).u32(0).u32(0).u32(0).bytes());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->word(0), 0);
    reason = r->word(1);
    const auto n = static_cast<std::size_t>(r->word(2));
    ASSERT_LE(n, 10u);
    response.append(r->results.begin() + 12,
                    r->results.begin() + 12 + static_cast<std::ptrdiff_t>(n));
    if (!(reason & vxi::kReasonEnd)) {
      EXPECT_EQ(reason, vxi::kReasonRequestCount);
    }
  }
  EXPECT_EQ(response, "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n");

  ASSERT_EQ(c.write(lid, "*IDN?\n"), 0);
  // With the term-char flag set and ',' as termChar, the read stops right after the first comma
  // even though 100 bytes were allowed.
  const auto r =
      c.core(vxi::kDeviceRead,
             Args().u32(lid).u32(100).u32(1000).u32(0).u32(vxi::kFlagTermCharSet).u32(',').bytes());
  EXPECT_EQ(r->word(1), vxi::kReasonTermChar);
  EXPECT_EQ(std::string(r->results.begin() + 12, r->results.begin() + 12 + r->word(2)),
            "BENCHLAB,");
  EXPECT_EQ(c.core(vxi::kDeviceClear, Args().u32(lid).u32(0).u32(0).u32(100).bytes())->word(0), 0);
  const auto stb = c.core(vxi::kDeviceReadStb, Args().u32(lid).u32(0).u32(0).u32(100).bytes());
  // Bit 0x10 of the status byte is IEEE 488.2's message-available bit, clear once the clear has
  // dropped the unread remainder.
  EXPECT_EQ(stb->word(1) & 0x10, 0) << "device clear discarded the rest of the response";
}

// The delay-reply fault on *STB? holds the first serial poll after the
// start back: two device_readstb calls sent at once are answered late and
// in order, or only the second is answered.
TEST_F(Vxi11Service, HeldBackSerialPoll) {
  struct Case {
    const char* name;
    DelayedReply fault;
    bool firstAnswered;
  } cases[] = {{"late", {1, 500ms, false}, true}, {"never", {1, 0ms, true}, false}};
  for (const Case& held : cases) {
    SCOPED_TRACE(held.name);
    config_.faults.delayedReplies[CommandId::stbQuery] = held.fault;
    startService();
    RpcClient c = connected();
    const auto lid = c.link().second;
    const Bytes args = Args().u32(lid).u32(0).u32(0).u32(100).bytes();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(vxi::kCoreProgram, vxi::kCoreVersion, vxi::kDeviceReadStb, args));
    // The two calls carry consecutive xids, first and first + 1.
    const std::uint32_t first = c.lastXid();
    ASSERT_TRUE(c.send(vxi::kCoreProgram, vxi::kCoreVersion, vxi::kDeviceReadStb, args));
    std::vector<std::uint32_t> answered;
    // The loop waits for two replies when the held-back one is answered, and for one otherwise.
    while (answered.size() < (held.firstAnswered ? 2u : 1u)) {
      const auto reply = c.receive();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->word(0), 0);
      answered.push_back(reply->header.xid);
    }
    if (held.firstAnswered) {
      EXPECT_EQ(answered, (std::vector<std::uint32_t>{first, first + 1}));
      EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
    } else {
      EXPECT_EQ(answered, (std::vector<std::uint32_t>{first + 1}));
    }
    // Each case starts and stops its own service. Emptying the optionals lets the next
    // startService() emplace new ones, and makes the framework's TearDown after the loop do
    // nothing.
    TearDown();
    server_.reset();
    instrument_.reset();
  }
}

// The device lock is the instrument's, whichever connection asks.
TEST_F(Vxi11Service, LockHoldsAcrossConnectionsUntilItsLinkGoes) {
  startService();
  RpcClient a = connected();
  RpcClient b = connected();
  const auto [lockError, lidA] = a.link("inst0", true, 0);
  ASSERT_EQ(lockError, 0);
  // The lock is held by A's link, so B's request fails after its 100 ms lock wait.
  EXPECT_EQ(b.link("inst0", true, 100).first, vxi::kDeviceLocked) << "after waiting lock_timeout";
  const auto [error, lidB] = b.link();
  ASSERT_EQ(error, 0) << "a link without the lock is fine";
  // Even without asking for the lock, B's link cannot write or poll while A's link holds it.
  EXPECT_EQ(b.write(lidB, "*CLS\n"), vxi::kDeviceLocked);
  EXPECT_EQ(b.core(vxi::kDeviceReadStb, Args().u32(lidB).u32(0).u32(0).u32(100).bytes())->word(0),
            vxi::kDeviceLocked);
  EXPECT_EQ(a.write(lidA, "*CLS\n"), 0);

  // B waits for the lock; A's connection closing frees A's link and lock.
  auto waiting = std::async(std::launch::async, [&b, lid = lidB] {
    return b.write(lid, "*CLS\n", vxi::kFlagEnd | vxi::kFlagWaitLock, 10000);
  });
  // Still pending after 100 ms, so the write is waiting rather than failing at once.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "B did not wait for the lock";
  a.disconnect();
  EXPECT_EQ(waiting.get(), 0);
  // device_lock arguments in order: link id, flags, lock_timeout.
  EXPECT_EQ(b.core(vxi::kDeviceLock, Args().u32(lidB).u32(0).u32(0).bytes())->word(0), 0);
  EXPECT_EQ(b.core(vxi::kDeviceUnlock, Args().u32(lidB).bytes())->word(0), 0);
}

// A restart answers the write that asked for it, then drops every
// connection and refuses new ones until the instrument is back.
TEST_F(Vxi11Service, RestartDropsLinksAndRefusesWhileDown) {
  startService(5000ms);  // no stall of this thread outlasts the refusal
  RpcClient idle = connected();
  ASSERT_EQ(idle.link().first, 0);
  RpcClient c = connected();
  const auto lid = c.link().second;
  EXPECT_EQ(c.write(lid, ":DIAG:HW:HOST:REB:SUB\n"), 0);
  // The connection closes after the write's answer, so this call gets no reply.
  EXPECT_FALSE(c.core(vxi::kDeviceReadStb, Args().u32(lid).u32(0).u32(0).u32(100).bytes()));
  // The idle connection is dropped as well.
  EXPECT_FALSE(idle.link().first == 0);
  RpcClient refused;
  // While the instrument is down, even the portmapper's port refuses connections.
  EXPECT_FALSE(refused.connectTo(server_->portmapperPort()));

  ASSERT_TRUE(instrument_->waitUntilUp(30s));
  RpcClient again = connected();
  const auto [error, newLid] = again.link();
  ASSERT_EQ(error, 0);
  // The old link id means nothing on the new connection.
  EXPECT_EQ(again.write(lid, "*CLS\n"), vxi::kInvalidLinkId) << "links do not outlive a restart";
  EXPECT_EQ(again.write(newLid, "*CLS\n"), 0);
}

}  // namespace
}  // namespace benchfw::sim
