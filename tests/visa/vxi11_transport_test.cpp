// Our VISA library's VXI-11 client against a scripted RPC server: what
// goes on the wire (create_link, device_write chunks and END, io_timeout),
// how replies are matched and reassembled, and how every failure becomes
// a VISA status.
//
// The portmapper is looked up on the real port 111, so this suite runs in
// a private network namespace (see tests/netns/run_in_netns.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "io/deadline.h"
#include "io/file_descriptor.h"
#include "loopback_server.h"
#include "rpc_server.h"
#include "session_fixture.h"
#include "transports/vxi11/rpc_client.h"
#include "visa.h"
#include "wire/rpc/record.h"
#include "wire/vxi11.h"

namespace {

using namespace benchfw;
using test::acceptedReply;
using test::appendOpaque;
using test::Bytes;
using test::RpcCall;
using test::RpcConnection;
using test::Signal;
using test::xdrWords;
namespace vxi = wire::rpc::vxi11;

// The numbers the scripted device answers by, written out from the
// standards rather than taken from wire/vxi11.h or wire/rpc/, so that a
// number misread there is not misread here as well.
// The VXI-11 RPCL: program DEVICE_CORE, its procedures and flags.
namespace core {
constexpr std::uint32_t kProgram = 0x0607AF;
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kCreateLink = 10;
constexpr std::uint32_t kDeviceWrite = 11;
constexpr std::uint32_t kDeviceRead = 12;
constexpr std::uint32_t kDeviceReadStb = 13;
constexpr std::uint32_t kDeviceClear = 15;
constexpr std::uint32_t kDestroyLink = 23;
constexpr std::int32_t kFlagEnd = 0x08;
constexpr std::int32_t kFlagTermCharSet = 0x80;
}  // namespace core
// RFC 5531 §9: accept_stat.
namespace accept {
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kProgUnavail = 1;
constexpr std::uint32_t kProgMismatch = 2;
constexpr std::uint32_t kProcUnavail = 3;
constexpr std::uint32_t kGarbageArgs = 4;
constexpr std::uint32_t kSystemErr = 5;
}  // namespace accept

constexpr const char* kResource = "TCPIP0::127.0.0.1::inst0::INSTR";

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Write {
  std::int32_t flags;
  std::uint32_t ioTimeout;
  std::string data;
};

// A well-behaved VXI-11 device whose answers a test can replace per call.
class FakeDevice {
 public:
  // Return true when the call was answered.
  using Override = std::function<bool(const RpcCall&, RpcConnection&)>;

  std::uint32_t maxRecvSize = 1u << 20;
  std::size_t readChunk = 1u << 20;  // most bytes one device_read returns
  std::uint8_t stb = 0x10;
  std::chrono::milliseconds writeDelay{0};  // how long each device_write takes

  void handle(const RpcCall& call, RpcConnection& conn) {
    std::unique_lock lock(mutex_);
    procedures_.push_back(call.header.procedure);
    if (override_ && override_(call, conn)) return;
    wire::rpc::XdrReader in(call.args.data(), call.args.size());
    Bytes results;
    switch (call.header.procedure) {
      case core::kCreateLink:
        vxi::getCreateLinkParms(in, &link_);
        results = xdrWords({0, 7, 0, maxRecvSize});
        break;
      case core::kDeviceWrite: {
        vxi::WriteParms p;
        vxi::getWriteParms(in, &p);
        writes_.push_back({p.flags, p.ioTimeout, std::string(p.data.begin(), p.data.end())});
        results = xdrWords({0, static_cast<std::uint32_t>(p.data.size())});
        std::this_thread::sleep_for(writeDelay);
        break;
      }
      case core::kDeviceRead: {
        vxi::ReadParms p;
        vxi::getReadParms(in, &p);
        reads_.push_back(p);
        std::string& head = responses_.front();
        std::size_t n = std::min({head.size(), readChunk, std::size_t{p.requestSize}});
        const auto term = head.find(static_cast<char>(p.termChar));
        const bool atTermChar = (p.flags & core::kFlagTermCharSet) && term < n;
        if (atTermChar) n = term + 1;
        const bool end = n == head.size();
        results = xdrWords({0, (end ? 4u : 0u) | (atTermChar ? 2u : 0u)});
        appendOpaque(results, bytesOf(head.substr(0, n)));
        head.erase(0, n);
        if (end) responses_.pop_front();
        break;
      }
      case core::kDeviceReadStb: results = xdrWords({0, stb}); break;
      default: results = xdrWords({0}); break;
    }
    conn.send(acceptedReply(call.header.xid, accept::kSuccess, results));
  }

  void respondWith(const std::string& response) {
    std::lock_guard lock(mutex_);
    responses_.push_back(response);
  }
  void clearResponses() {
    std::lock_guard lock(mutex_);
    responses_.clear();
  }
  void setOverride(Override o) {
    std::lock_guard lock(mutex_);
    override_ = std::move(o);
  }
  std::vector<std::uint32_t> procedures() {
    std::lock_guard lock(mutex_);
    return procedures_;
  }
  std::vector<Write> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::vector<vxi::ReadParms> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  vxi::CreateLinkParms link() {
    std::lock_guard lock(mutex_);
    return link_;
  }

 private:
  std::mutex mutex_;
  Override override_;
  std::vector<std::uint32_t> procedures_;
  std::vector<Write> writes_;
  std::vector<vxi::ReadParms> reads_;
  std::deque<std::string> responses_;
  vxi::CreateLinkParms link_;
};

// The portmapper's answer to GETPORT for the core program.
enum class PortmapAnswer { corePort, zero, progUnavail, absent };

class Vxi11Client : public ::testing::Test {
 protected:
  void startServers(PortmapAnswer answer = PortmapAnswer::corePort) {
    core_ = std::make_unique<test::RpcServer>(
        0, [this](const RpcCall& c, RpcConnection& conn) { device_.handle(c, conn); });
    if (answer == PortmapAnswer::absent) return;
    portmap_ = std::make_unique<test::RpcServer>(
        111, [this, answer](const RpcCall& c, RpcConnection& conn) {
          const std::uint32_t port = answer == PortmapAnswer::corePort ? core_->port() : 0;
          conn.send(acceptedReply(
              c.header.xid,
              answer == PortmapAnswer::progUnavail ? accept::kProgUnavail : accept::kSuccess,
              xdrWords({port})));
        });
  }

  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }
  void TearDown() override { viClose(rm_); }

  ViStatus open(ViAccessMode mode = VI_NO_LOCK, ViUInt32 openTimeout = 0,
                const char* resource = kResource) {
    return viOpen(rm_, resource, mode, openTimeout, &vi_);
  }

  FakeDevice device_;
  std::unique_ptr<test::RpcServer> core_;
  std::unique_ptr<test::RpcServer> portmap_;
  ViSession rm_ = VI_NULL;
  ViSession vi_ = VI_NULL;
};

// The updater's dialogue, call by call.
TEST_F(Vxi11Client, OpensExclusiveQueriesAndClosesTheLink) {
  startServers();
  device_.readChunk = 7;  // the reply arrives over several device_read calls
  device_.respondWith("BENCHLAB,BL-7000,SN000123,2.5.0\n");
  ASSERT_EQ(open(VI_EXCLUSIVE_LOCK, 100), VI_SUCCESS);
  EXPECT_TRUE(device_.link().lockDevice);
  EXPECT_EQ(device_.link().lockTimeout, 100u);
  EXPECT_EQ(device_.link().device, "inst0");

  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 1000), VI_SUCCESS);
  ViUInt16 stb = 0;
  ASSERT_EQ(viReadSTB(vi_, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0x10);
  ASSERT_EQ(viClear(vi_), VI_SUCCESS);
  ASSERT_EQ(viPrintf(vi_, "*IDN?\n"), VI_SUCCESS);
  char reply[1024];
  ViUInt32 size = sizeof reply - 1;
  ASSERT_EQ(viScanf(vi_, "%#t", &size, reply), VI_SUCCESS);
  EXPECT_EQ(std::string(reply, size), "BENCHLAB,BL-7000,SN000123,2.5.0\n");
  ASSERT_EQ(viClose(vi_), VI_SUCCESS);

  const auto writes = device_.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data, "*IDN?\n");
  EXPECT_EQ(writes[0].flags, core::kFlagEnd);
  EXPECT_EQ(writes[0].ioTimeout, 1000u);
  for (const auto& r : device_.reads()) {
    EXPECT_GT(r.ioTimeout, 0u);
    EXPECT_LE(r.ioTimeout, 1000u) << "each read passes the time that is left";
  }
  std::vector<std::uint32_t> expected = {core::kCreateLink, core::kDeviceReadStb,
                                         core::kDeviceClear, core::kDeviceWrite};
  expected.insert(expected.end(), 5, core::kDeviceRead);  // 32 bytes in 7-byte pieces
  expected.push_back(core::kDestroyLink);
  EXPECT_EQ(device_.procedures(), expected);
}

// The device name goes out whole, however long the resource name makes it:
// no fixed buffer of ours stands between the two.
TEST_F(Vxi11Client, LongDeviceNameGoesOutWhole) {
  startServers();
  const std::string device = "gpib0," + std::string(220, '7');
  const std::string resource = "TCPIP0::127.0.0.1::" + device + "::INSTR";
  ASSERT_EQ(open(VI_EXCLUSIVE_LOCK, 100, resource.c_str()), VI_SUCCESS);
  EXPECT_EQ(device_.link().device, device);
  EXPECT_TRUE(device_.link().lockDevice);
  EXPECT_EQ(device_.link().lockTimeout, 100u);
  char name[256] = {};
  ASSERT_EQ(viGetAttribute(vi_, VI_ATTR_TCPIP_DEVICE_NAME, name), VI_SUCCESS);
  EXPECT_EQ(name, device);
}

// With the termination character enabled the device stops a read after it,
// and viRead reports it; without, the read runs to END.
TEST_F(Vxi11Client, TerminationCharacterEndsARead) {
  startServers();
  device_.respondWith("+0,\"No error\"\n");
  ASSERT_EQ(open(), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TERMCHAR, ','), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  unsigned char buf[64];
  ViUInt32 got = 0;
  EXPECT_EQ(viRead(vi_, buf, sizeof buf, &got), VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(std::string(buf, buf + got), "+0,");
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TERMCHAR_EN, VI_FALSE), VI_SUCCESS);
  EXPECT_EQ(viRead(vi_, buf, sizeof buf, &got), VI_SUCCESS);
  EXPECT_EQ(std::string(buf, buf + got), "\"No error\"\n");
  const auto reads = device_.reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].flags, core::kFlagTermCharSet);
  EXPECT_EQ(reads[0].termChar, ',');
  EXPECT_EQ(reads[1].flags, 0);
}

// Messages as the device saw them: write data up to each END.
std::vector<std::string> messagesOf(const std::vector<Write>& writes) {
  std::vector<std::string> messages(1);
  for (const Write& w : writes) {
    messages.back() += w.data;
    if (w.flags & core::kFlagEnd) messages.emplace_back();
  }
  return messages;
}

// A message whose bytes fill the write buffer exactly has left without END
// by the time viFlush comes; the flush still ends it, so the query after it
// is a message of its own.
TEST_F(Vxi11Client, FlushEndsAMessageThatFilledTheBuffer) {
  startServers();
  device_.respondWith("1\n");
  ASSERT_EQ(open(), VI_SUCCESS);
  const std::string block(4096 - 5, 'x');
  std::string reply;
  test::flushAtABufferBoundaryThenQuery(vi_, block, &reply);
  EXPECT_EQ(reply, "1\n");
  EXPECT_EQ(messagesOf(device_.writes()),
            (std::vector<std::string>{"*CLS;" + block, "*OPC?\n", ""}));
}

// END on the wire as the write attributes and viFlush place it: pending
// bytes leave only with a flush (or a format line feed), END on the last
// of them; with VI_ATTR_SEND_END_EN off no write carries it.
TEST_F(Vxi11Client, FlushAndSendEndPlaceEndOnTheWire) {
  struct Case {
    const char* name;
    bool sendEnd;
    std::vector<std::pair<std::string, std::int32_t>> expected;  // data, flags
  };
  const Case cases[] = {
      {"SendEnd", true, {{"*CLS", core::kFlagEnd}, {"*RST\n", core::kFlagEnd}}},
      {"NoSendEnd", false, {{"*CLS", 0}, {"*RST\n", 0}}},
  };
  startServers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open(), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_SEND_END_EN, c.sendEnd ? VI_TRUE : VI_FALSE), VI_SUCCESS);
    const std::size_t before = device_.writes().size();
    ASSERT_EQ(viPrintf(vi_, "*CLS"), VI_SUCCESS);
    EXPECT_EQ(device_.writes().size(), before) << "the bytes left before the flush";
    ASSERT_EQ(viFlush(vi_, VI_WRITE_BUF), VI_SUCCESS);
    ViUInt32 sent = 0;
    ASSERT_EQ(viWrite(vi_, reinterpret_cast<ViConstBuf>("*RST\n"), 5, &sent), VI_SUCCESS);
    ASSERT_EQ(viFlush(vi_, VI_WRITE_BUF), VI_SUCCESS);  // nothing left to send or end
    const auto writes = device_.writes();
    ASSERT_EQ(writes.size(), before + c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(writes[before + i].data, c.expected[i].first) << "write " << i;
      EXPECT_EQ(writes[before + i].flags, c.expected[i].second) << "write " << i;
    }
    ASSERT_EQ(viClose(vi_), VI_SUCCESS);
  }
}

// With VI_ATTR_SUPPRESS_END_EN a read goes on past the END of a response,
// to the count or to the termination character when that is enabled.
TEST_F(Vxi11Client, SuppressedEndDoesNotEndARead) {
  struct Case {
    const char* name;
    bool suppress;
    bool termChar;  // VI_ATTR_TERMCHAR_EN, on '\n'
    ViStatus status;
    std::string read;
  };
  const Case cases[] = {
      {"EndEndsIt", false, false, VI_SUCCESS, "AB"},
      {"CountEndsIt", true, false, VI_SUCCESS_MAX_CNT, "AB\nCD"},
      {"TermCharEndsIt", true, true, VI_SUCCESS_TERM_CHAR, "AB\n"},
  };
  startServers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two responses, each with END on its last byte; an empty one between.
    device_.respondWith("AB");
    device_.respondWith("");
    device_.respondWith("\nCD");
    ASSERT_EQ(open(), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_SUPPRESS_END_EN, c.suppress ? VI_TRUE : VI_FALSE),
              VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TERMCHAR_EN, c.termChar ? VI_TRUE : VI_FALSE),
              VI_SUCCESS);
    unsigned char buf[5];
    ViUInt32 got = 0;
    EXPECT_EQ(viRead(vi_, buf, sizeof buf, &got), c.status);
    EXPECT_EQ(std::string(buf, buf + got), c.read);
    ASSERT_EQ(viClose(vi_), VI_SUCCESS);
    device_.clearResponses();
  }
}

// VI_TMO_IMMEDIATE asks the device not to wait (io_timeout 0); a device
// that takes each chunk at once gets the whole message, END on its last.
TEST_F(Vxi11Client, ImmediateTimeoutWriteSendsEveryChunk) {
  device_.maxRecvSize = 1024;
  startServers();
  ASSERT_EQ(open(), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE), VI_SUCCESS);
  const std::string message = std::string(3000 - 1, 'w') + "\n";
  ViUInt32 sent = 0;
  EXPECT_EQ(viWrite(vi_, reinterpret_cast<ViConstBuf>(message.data()),
                    static_cast<ViUInt32>(message.size()), &sent),
            VI_SUCCESS);
  EXPECT_EQ(sent, message.size());
  const auto writes = device_.writes();
  ASSERT_EQ(writes.size(), 3u);
  for (const Write& w : writes) EXPECT_EQ(w.ioTimeout, 0u);
  EXPECT_EQ(messagesOf(writes), (std::vector<std::string>{message, ""}));
}

// The timeout bounds each device_write, not the whole write: a slow device
// that takes every chunk well within it gets a message that needs longer.
TEST_F(Vxi11Client, SlowDeviceTakesALongWriteChunkByChunk) {
  device_.maxRecvSize = 1024;
  device_.writeDelay = std::chrono::milliseconds(20);
  startServers();
  ASSERT_EQ(open(), VI_SUCCESS);
  constexpr ViUInt32 kTimeoutMs = 1000;
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, kTimeoutMs), VI_SUCCESS);
  const std::string block(64 * 1024, 'b');  // 64 chunks, 20 ms each
  ViUInt32 accepted = 0;
  EXPECT_EQ(viBufWrite(vi_, reinterpret_cast<ViConstBuf>(block.data()),
                       static_cast<ViUInt32>(block.size()), &accepted),
            VI_SUCCESS);
  EXPECT_EQ(viFlush(vi_, VI_WRITE_BUF), VI_SUCCESS);
  EXPECT_EQ(accepted, block.size());
  const auto writes = device_.writes();
  for (const Write& w : writes) EXPECT_EQ(w.ioTimeout, kTimeoutMs);
  EXPECT_EQ(messagesOf(writes), (std::vector<std::string>{block, ""}));
}

class BlockDownload : public Vxi11Client, public ::testing::WithParamInterface<std::uint32_t> {};

// A definite-length block goes out as one message however small the
// device's maxRecvSize: chunks no bigger than it, END only on the final
// line feed, then "*OPC?\n" as a message of its own.
TEST_P(BlockDownload, ChunksOneMessageWithEndOnlyAtItsEnd) {
  device_.maxRecvSize = GetParam();
  startServers();
  ASSERT_EQ(open(), VI_SUCCESS);
  Bytes image(20000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31);
  image[100] = '\n';  // line feeds inside the block are data
  ASSERT_EQ(viPrintf(vi_, "%s #9%09d", ":DIAG:UPD:SUB", static_cast<int>(image.size())),
            VI_SUCCESS);
  ViUInt32 accepted = 0;
  ASSERT_EQ(viBufWrite(vi_, image.data(), static_cast<ViUInt32>(image.size()), &accepted),
            VI_SUCCESS);
  EXPECT_EQ(accepted, image.size());
  ASSERT_EQ(viPrintf(vi_, "\n*OPC?\n"), VI_SUCCESS);

  for (const Write& w : device_.writes()) EXPECT_LE(w.data.size(), GetParam());
  const std::vector<std::string> messages = messagesOf(device_.writes());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0],
            ":DIAG:UPD:SUB #9000020000" + std::string(image.begin(), image.end()) + "\n");
  EXPECT_EQ(messages[1], "*OPC?\n");
  EXPECT_EQ(messages[2], "");
}

INSTANTIATE_TEST_SUITE_P(Vxi11, BlockDownload, ::testing::Values(1024u, 4096u, 1u << 20));

// --- A write cut off ----------------------------------------------------------

// How a device stops taking a long message: it stops reading in the middle
// of a device_write record, or reads a chunk's record whole and never
// answers it.
enum class Stall { midRecord, unansweredChunk };

// A VXI-11 core channel played byte by byte: it links, answers the first
// device_write when the stall comes later, stalls, and once released
// counts what still arrives until the client hangs up.
class StallingDevice {
 public:
  explicit StallingDevice(Stall stall) : stall_(stall), server_([this](int fd) { serve(fd); }) {}
  ~StallingDevice() { release_.raise(); }

  std::uint16_t port() const { return server_.port(); }
  bool waitUntilStalled() { return stalled_.wait(std::chrono::seconds(30)); }
  // Lets the device read on; its findings then arrive in order.
  void release() { release_.raise(); }
  // Bytes that arrived after the stall beyond the record in progress (the
  // next call's), and whether the connection then ended.
  std::pair<std::size_t, bool> afterStall() { return findings_.get_future().get(); }

 private:
  static std::uint32_t word(const std::string& bytes, std::size_t at) {
    return wire::rpc::loadBe32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
  }
  static void answer(int fd, std::uint32_t xid, const Bytes& results) {
    const Bytes reply = acceptedReply(xid, accept::kSuccess, results);
    test::sendText(fd, std::string(reply.begin(), reply.end()));
  }

  void serve(int fd) {
    // A record's length: one last fragment, as our client sends them.
    auto recordLength = [&]() -> std::size_t {
      const std::string mark = test::readBytes(fd, 4);
      return mark.size() == 4
                 ? word(mark, 0) & 0x7FFFFFFFu /* RFC 5531 §11: the fragment's length */
                 : 0;
    };
    const std::string link = test::readBytes(fd, recordLength());
    if (link.size() < 4) return;
    answer(fd, word(link, 0), xdrWords({0, 7, 0, 1u << 20}));
    std::size_t length = recordLength();
    if (stall_ == Stall::unansweredChunk) {
      // Call header (40 bytes), lid, io_timeout, lock_timeout, flags, and
      // the data's length.
      const std::string chunk = test::readBytes(fd, length);
      if (chunk.size() < 60) return;
      answer(fd, word(chunk, 0), xdrWords({0, word(chunk, 56)}));
      length = recordLength();
    }
    const std::size_t read = stall_ == Stall::midRecord ? 100 : length;
    test::readBytes(fd, read);
    stalled_.raise();
    release_.wait(std::chrono::seconds(30));
    const std::string rest = readUntilEnd(fd);
    findings_.set_value({rest.size() > length - read ? rest.size() - (length - read) : 0, ended_});
  }

  // Everything until the connection ends (a FIN or a reset), 10 s at most.
  std::string readUntilEnd(int fd) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

  const Stall stall_;
  test::Signal stalled_, release_;
  std::promise<std::pair<std::size_t, bool>> findings_;
  bool ended_ = false;
  test::LoopbackServer server_;
};

// A write the device stops taking ends with the time-out, and the link goes
// with it: the device must not read the next command as the rest of the
// message (and the rest of an image is never sent as commands).
TEST(Vxi11WriteCutOff, TimeOutDropsTheLink) {
  for (const Stall stall : {Stall::midRecord, Stall::unansweredChunk}) {
    SCOPED_TRACE(stall == Stall::midRecord ? "stops reading mid-record"
                                           : "leaves a chunk unanswered");
    StallingDevice device(stall);
    test::RpcServer portmap(111, [&](const RpcCall& c, RpcConnection& conn) {
      conn.send(acceptedReply(c.header.xid, accept::kSuccess, xdrWords({device.port()})));
    });
    ViSession rm = VI_NULL, vi = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm, kResource, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    const std::string block(8u << 20, 'i');  // eight 1 MiB chunks
    ViUInt32 accepted = 0;
    EXPECT_EQ(viBufWrite(vi, reinterpret_cast<ViConstBuf>(block.data()),
                         static_cast<ViUInt32>(block.size()), &accepted),
              VI_ERROR_TMO);
    EXPECT_LT(accepted, block.size());
    ASSERT_TRUE(device.waitUntilStalled());
    EXPECT_EQ(viPrintf(vi, "*CLS\n"), VI_ERROR_CONN_LOST);
    device.release();
    const auto [extra, ended] = device.afterStall();
    EXPECT_EQ(extra, 0u) << "bytes of another call followed the stalled one";
    EXPECT_TRUE(ended) << "the link stayed open";
    viClose(rm);
  }
}

// One level down, where a record is cut in half: a call whose record the
// peer stops taking part-way through ends with the time-out and closes the
// connection, since the peer would read the next call as the rest of this
// one. (Small socket buffers make the time-out strike mid-record.)
TEST(Vxi11WriteCutOff, RecordCutByATimeOutClosesTheConnection) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  const int small = 4096;
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  visa::FileDescriptor peer(ends[1]);
  visa::RpcClient client(visa::FileDescriptor(ends[0]), core::kProgram, core::kVersion, 1u << 20,
                         1);
  const std::string data(1u << 20, 'i');
  vxi::WriteParms parms;
  vxi::putWriteParmsHead(client.begin(core::kDeviceWrite).xdr(), parms,
                         static_cast<std::uint32_t>(data.size()));
  const visa::ConstBuffer bulk{reinterpret_cast<const unsigned char*>(data.data()), data.size()};
  visa::RpcOutcome outcome{};
  wire::rpc::XdrReader results(nullptr, 0);
  EXPECT_EQ(client.call(&bulk, 1, visa::Deadline::after(300), &outcome, &results), VI_ERROR_TMO);
  EXPECT_FALSE(client.open()) << "the connection outlived half a record";

  std::size_t arrived = 0;
  bool ended = false;
  char buf[65536];
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !ended && std::chrono::steady_clock::now() < until;) {
    pollfd p{peer.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
    ended = n <= 0;
    if (n > 0) arrived += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(ended);
  EXPECT_GT(arrived, 0u);
  EXPECT_LT(arrived, data.size()) << "the whole record went out: no time-out mid-record";

  client.begin(core::kDeviceClear);
  EXPECT_EQ(client.call(nullptr, 0, visa::Deadline::after(300), &outcome, &results),
            VI_ERROR_CONN_LOST);
}

// --- Reply matching ---------------------------------------------------------

struct ReplyScript {
  const char* name;
  friend void PrintTo(const ReplyScript& c, std::ostream* os) { *os << c.name; }
  // What the server sends for the device_readstb call with `xid`.
  std::function<void(std::uint32_t xid, RpcConnection&)> send;
  ViStatus first;   // viReadSTB's status
  ViStatus second;  // the next viReadSTB, answered normally
};

class ReplyMatching : public Vxi11Client, public ::testing::WithParamInterface<ReplyScript> {};

TEST_P(ReplyMatching, FollowsTheTransactionId) {
  startServers();
  ASSERT_EQ(open(), VI_SUCCESS);
  bool scripted = false;
  device_.setOverride([&](const RpcCall& c, RpcConnection& conn) {
    if (c.header.procedure != core::kDeviceReadStb || scripted) return false;
    scripted = true;
    GetParam().send(c.header.xid, conn);
    return true;
  });
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi_, &stb), GetParam().first);
  if (GetParam().first == VI_SUCCESS) {
    EXPECT_EQ(stb, 0x42);
  }
  EXPECT_EQ(viReadSTB(vi_, &stb), GetParam().second);
}

const Bytes kStb42 = xdrWords({0, 0x42});

INSTANTIATE_TEST_SUITE_P(
    Vxi11, ReplyMatching,
    ::testing::Values(
        ReplyScript{"StaleReplySkipped",
                    [](std::uint32_t xid, RpcConnection& c) {
                      c.send(acceptedReply(xid - 1, accept::kSuccess, xdrWords({0, 1})));
                      c.send(acceptedReply(xid, accept::kSuccess, kStb42));
                    },
                    VI_SUCCESS, VI_SUCCESS},
        ReplyScript{"FragmentsAcrossSegments",
                    [](std::uint32_t xid, RpcConnection& c) {
                      c.send(acceptedReply(xid, accept::kSuccess, kStb42, {5, 0, 11}), 3);
                    },
                    VI_SUCCESS, VI_SUCCESS},
        ReplyScript{"WrongXidClosesTheLink",
                    [](std::uint32_t xid, RpcConnection& c) {
                      c.send(acceptedReply(xid + 1, accept::kSuccess, kStb42));
                    },
                    VI_ERROR_IO, VI_ERROR_CONN_LOST},
        ReplyScript{"NotAReply",
                    [](std::uint32_t xid, RpcConnection& c) {
                      c.send(xdrWords({0x80000008, xid, 0}));
                    },
                    VI_ERROR_IO, VI_ERROR_CONN_LOST},
        ReplyScript{"PeerCloses", [](std::uint32_t, RpcConnection& c) { c.close(); },
                    VI_ERROR_CONN_LOST, VI_ERROR_CONN_LOST}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A reply that comes too late is a stale answer for the next call to skip.
TEST_F(Vxi11Client, LateReplyTimesOutAndIsSkippedAfterwards) {
  startServers();
  ASSERT_EQ(open(), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
  std::optional<std::uint32_t> unanswered;
  device_.setOverride([&](const RpcCall& c, RpcConnection& conn) {
    if (c.header.procedure == core::kDeviceReadStb && !unanswered) {
      unanswered = c.header.xid;  // no reply for now
      return true;
    }
    if (c.header.procedure == core::kDeviceReadStb)
      conn.send(acceptedReply(*unanswered, accept::kSuccess, xdrWords({0, 1})));
    return false;
  });
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi_, &stb), VI_ERROR_TMO);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
  EXPECT_EQ(viReadSTB(vi_, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0x10);
}

// Stale replies that keep coming faster than they are read cannot hold a
// call past its time-out.
TEST_F(Vxi11Client, EndlessStaleRepliesEndAtTheDeadline) {
  startServers();
  ASSERT_EQ(open(), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
  // Shared with the server's thread, which may still be flooding when this
  // test's body has returned.
  struct Flood {
    std::atomic<bool> started{false};
    std::atomic<bool> over{false};
  };
  auto flood = std::make_shared<Flood>();
  device_.setOverride([flood](const RpcCall& c, RpcConnection& conn) {
    if (c.header.procedure != core::kDeviceReadStb || flood->started.exchange(true)) return false;
    // Short stale replies, faster than they can be taken apart, until the
    // call is over or for 2.5 s: far longer than its time-out and margin.
    const Bytes stale =
        acceptedReply(c.header.xid - 1, wire::rpc::AcceptStat::success, xdrWords({0, 1}));
    Bytes burst;
    while (burst.size() < (64u << 10)) burst.insert(burst.end(), stale.begin(), stale.end());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (!flood->over && std::chrono::steady_clock::now() < until) conn.send(burst);
    conn.send(acceptedReply(c.header.xid, wire::rpc::AcceptStat::success, xdrWords({0, 0x42})));
    return true;
  });
  ViUInt16 stb = 0;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(viReadSTB(vi_, &stb), VI_ERROR_TMO);
  flood->over = true;
  // The time-out and the margin a reply is given on top of it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
}

// --- Status mapping -----------------------------------------------------------

struct ErrorCase {
  const char* name;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
  std::uint32_t stat;
  std::int32_t error;  // the VXI-11 error field, for an accepted reply
  ViStatus expected;
};

class ErrorMapping : public Vxi11Client, public ::testing::WithParamInterface<ErrorCase> {};

// The same status whether the failing call is a status-byte read or a write.
TEST_P(ErrorMapping, DeviceAndRpcErrorsBecomeVisaStatuses) {
  startServers();
  ASSERT_EQ(open(), VI_SUCCESS);
  device_.setOverride([](const RpcCall& c, RpcConnection& conn) {
    if (c.header.procedure != core::kDeviceReadStb && c.header.procedure != core::kDeviceWrite)
      return false;
    const Bytes results = GetParam().stat == accept::kSuccess
                              ? xdrWords({static_cast<std::uint32_t>(GetParam().error), 0})
                              : Bytes{};
    conn.send(acceptedReply(c.header.xid, GetParam().stat, results));
    return true;
  });
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi_, &stb), GetParam().expected);
  EXPECT_EQ(viPrintf(vi_, "*CLS\n"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Vxi11, ErrorMapping,
    ::testing::Values(ErrorCase{"SyntaxError", accept::kSuccess, 1, VI_ERROR_IO},
                      ErrorCase{"DeviceNotAccessible", accept::kSuccess, 3, VI_ERROR_CONN_LOST},
                      ErrorCase{"InvalidLink", accept::kSuccess, 4, VI_ERROR_CONN_LOST},
                      ErrorCase{"ParameterError", accept::kSuccess, 5, VI_ERROR_INV_PARAMETER},
                      ErrorCase{"NotSupported", accept::kSuccess, 8, VI_ERROR_NSUP_OPER},
                      ErrorCase{"OutOfResources", accept::kSuccess, 9, VI_ERROR_ALLOC},
                      ErrorCase{"Locked", accept::kSuccess, 11, VI_ERROR_RSRC_LOCKED},
                      ErrorCase{"NoLockHeld", accept::kSuccess, 12, VI_ERROR_SESN_NLOCKED},
                      ErrorCase{"IoTimeout", accept::kSuccess, 15, VI_ERROR_TMO},
                      ErrorCase{"IoError", accept::kSuccess, 17, VI_ERROR_IO},
                      ErrorCase{"Abort", accept::kSuccess, 23, VI_ERROR_ABORT},
                      ErrorCase{"ProcUnavail", accept::kProcUnavail, 0, VI_ERROR_NSUP_OPER},
                      ErrorCase{"GarbageArgs", accept::kGarbageArgs, 0, VI_ERROR_IO},
                      ErrorCase{"SystemErr", accept::kSystemErr, 0, VI_ERROR_IO}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct OpenCase {
  const char* name;
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
  PortmapAnswer portmap;
  std::optional<std::int32_t> createLinkError;  // nullopt: PROG_UNAVAIL
  ViStatus expected;
};

class OpenFailures : public Vxi11Client, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFailures, MapToOpenStatuses) {
  startServers(GetParam().portmap);
  device_.setOverride([](const RpcCall& c, RpcConnection& conn) {
    if (!GetParam().createLinkError) {
      conn.send(acceptedReply(c.header.xid, accept::kProgMismatch, {}));
    } else {
      conn.send(acceptedReply(
          c.header.xid, accept::kSuccess,
          xdrWords({static_cast<std::uint32_t>(*GetParam().createLinkError), 0, 0, 1024})));
    }
    return true;
  });
  EXPECT_EQ(open(VI_EXCLUSIVE_LOCK, 50), GetParam().expected);
  EXPECT_EQ(vi_, static_cast<ViSession>(VI_NULL));
}

INSTANTIATE_TEST_SUITE_P(
    Vxi11, OpenFailures,
    ::testing::Values(
        OpenCase{"NoPortmapper", PortmapAnswer::absent, 0, VI_ERROR_RSRC_NFOUND},
        OpenCase{"NotRegistered", PortmapAnswer::zero, 0, VI_ERROR_RSRC_NFOUND},
        OpenCase{"PortmapperWithoutIt", PortmapAnswer::progUnavail, 0, VI_ERROR_RSRC_NFOUND},
        OpenCase{"CoreVersionMismatch", PortmapAnswer::corePort, std::nullopt,
                 VI_ERROR_RSRC_NFOUND},
        OpenCase{"UnknownDevice", PortmapAnswer::corePort, 3, VI_ERROR_RSRC_NFOUND},
        OpenCase{"InvalidAddress", PortmapAnswer::corePort, 21, VI_ERROR_RSRC_NFOUND},
        OpenCase{"OutOfResources", PortmapAnswer::corePort, 9, VI_ERROR_ALLOC},
        OpenCase{"LockedByAnother", PortmapAnswer::corePort, 11, VI_ERROR_RSRC_LOCKED}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
