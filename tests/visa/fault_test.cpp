#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "refusing_port.h"
#include "rpc_server.h"
#include "session_fixture.h"
#include "silent_port.h"
#include "visa.h"

namespace benchfw::test {
namespace {

TEST(Faults, RefusedPortIsNotFound) {
  RefusingPort refusing;
  ViSession rm = VI_NULL, vi = 5;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  EXPECT_EQ(viOpen(rm, refusing.resource().c_str(), VI_EXCLUSIVE_LOCK, 100, &vi),
            VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(vi, static_cast<ViSession>(VI_NULL));
  // The failed open released its lock: the next one is refused again, not locked out.
  EXPECT_EQ(viOpen(rm, refusing.resource().c_str(), VI_EXCLUSIVE_LOCK, 0, &vi),
            VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
}

// Failed opens of every kind leave no descriptor behind.
TEST(Faults, FailedOpensLeakNoDescriptors) {
  RefusingPort refusing;
  Signal accepted;
  LoopbackServer server([&](int fd) {
    accepted.raise();
    readToEof(fd);
  });
  ViSession rm = VI_NULL, holder = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, server.resource().c_str(), VI_EXCLUSIVE_LOCK, 0, &holder), VI_SUCCESS);
  ASSERT_TRUE(accepted.wait());  // the server's end of it is counted too
  const std::string names[] = {
      refusing.resource(),    "TCPIP0::127.0.0.1::x::SOCKET",    "GPIB0::5::INSTR",
      "ASRL/dev/null::INSTR", "TCPIP0::127.0.0.1::inst0::INSTR", server.resource()};
  const int before = openDescriptorCount();
  for (int i = 0; i < 1000; ++i) {
    const std::string& name = names[i % std::size(names)];
    ViSession vi = VI_NULL;
    ASSERT_LT(viOpen(rm, name.c_str(), VI_EXCLUSIVE_LOCK, 0, &vi), VI_SUCCESS) << name;
  }
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
}

// The instrument hangs up while a large block is being sent: the write
// fails with a lost connection (and no SIGPIPE ends the process).
TEST(Faults, PeerClosingMidWrite) {
  LoopbackServer server([](int fd) { readBytes(fd, 1000); });
  OpenSession s(server, 10000);
  const std::vector<unsigned char> block(32 * 1024 * 1024, 'A');
  ViUInt32 written = 0;
  ViStatus st = viBufWrite(s.vi, block.data(), static_cast<ViUInt32>(block.size()), &written);
  EXPECT_EQ(st, VI_ERROR_CONN_LOST);
  EXPECT_LT(written, block.size());
  EXPECT_EQ(viPrintf(s.vi, "*CLS\n"), VI_ERROR_CONN_LOST);
}

TEST(Faults, PeerClosingMidRead) {
  LoopbackServer server([](int fd) { sendText(fd, "partial"); });
  OpenSession s(server);
  char buf[64] = {};
  EXPECT_EQ(viScanf(s.vi, "%t", buf), VI_ERROR_CONN_LOST);
  EXPECT_STREQ(buf, "partial");
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_ERROR_CONN_LOST);
}

// A peer that reads nothing: the send window fills and the write gives up
// at the I/O timeout.
TEST(Faults, ShortTimeoutBoundsWritesAndReads) {
  Signal done;
  LoopbackServer server([&](int fd) {
    done.wait(std::chrono::seconds(30));
    (void)fd;
  });
  OpenSession s(server, 100);
  const std::vector<unsigned char> block(64 * 1024 * 1024, 'B');
  ViUInt32 written = 0;
  EXPECT_EQ(viBufWrite(s.vi, block.data(), static_cast<ViUInt32>(block.size()), &written),
            VI_ERROR_TMO);
  EXPECT_LT(written, block.size());
  char buf[16];
  EXPECT_EQ(viScanf(s.vi, "%t", buf), VI_ERROR_TMO);
  ViUInt8 raw[4];
  ViUInt32 got = 0;
  EXPECT_EQ(viRead(s.vi, raw, sizeof raw, &got), VI_ERROR_TMO);
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE), VI_SUCCESS);
  EXPECT_EQ(viRead(s.vi, raw, sizeof raw, &got), VI_ERROR_TMO);
  done.raise();
}

// The timeout bounds each wait for the peer to take more, not the whole
// write: a peer that reads in bursts, pausing far less than the timeout
// each time, takes a block that needs several timeouts in all. The peer
// paces itself, at most kBurst bytes a burst, for twice the timeout, and
// then reads the rest at full speed: the block is far larger than those
// bursts and any kernel buffers between the two, so the write is still
// going when the pacing ends, however fast the machine.
TEST(Faults, SlowReaderTakesALongWriteInFull) {
  constexpr ViUInt32 kTimeoutMs = 3000;
  constexpr auto kPause = std::chrono::milliseconds(200);
  constexpr std::size_t kBurst = 256 * 1024;
  constexpr auto kPacing = std::chrono::milliseconds(2 * kTimeoutMs);
  // The pacing takes at most 2 * 3000 / 200 bursts, 7.5 MiB.
  const std::vector<unsigned char> block(32 * 1024 * 1024, 'C');
  std::promise<std::size_t> received;
  LoopbackServer server([&](int fd) {
    std::size_t total = 0;
    std::vector<char> buf(kBurst);
    auto take = [&](std::size_t most, int flags) {
      const ssize_t n = ::recv(fd, buf.data(), std::min(most, buf.size()), flags);
      if (n > 0) total += static_cast<std::size_t>(n);
      return n;
    };
    const auto start = std::chrono::steady_clock::now();
    bool open = true;
    while (open && std::chrono::steady_clock::now() - start < kPacing) {
      std::this_thread::sleep_for(kPause);
      for (const std::size_t before = total; total - before < kBurst;) {
        const ssize_t n = take(kBurst - (total - before), MSG_DONTWAIT);
        open = n != 0;
        if (n <= 0) break;
      }
    }
    while (open && total < block.size()) open = take(buf.size(), 0) > 0;
    received.set_value(total);
    readToEof(fd);
  });
  OpenSession s(server, kTimeoutMs);
  const auto start = std::chrono::steady_clock::now();
  ViUInt32 written = 0;
  EXPECT_EQ(viBufWrite(s.vi, block.data(), static_cast<ViUInt32>(block.size()), &written),
            VI_SUCCESS);
  EXPECT_EQ(viFlush(s.vi, VI_WRITE_BUF), VI_SUCCESS);
  EXPECT_EQ(written, block.size());
  EXPECT_EQ(viClose(s.vi), VI_SUCCESS);  // a reader left short sees the end
  EXPECT_EQ(received.get_future().get(), block.size());
  // The set-up did what it is for: the write outlasted its timeout.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
}

TEST(Faults, RawReadAndWrite) {
  Signal arrived;
  LoopbackServer server([&](int fd) {
    readLine(fd);
    sendText(fd, "ab\ncdef");
    if (waitUntilDelivered(fd)) arrived.raise();
    readToEof(fd);
  });
  OpenSession s(server);
  ViUInt32 n = 0;
  ASSERT_EQ(viWrite(s.vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
  EXPECT_EQ(n, 6u);
  ViByte buf[8] = {};
  EXPECT_EQ(viRead(s.vi, buf, sizeof buf, &n), VI_SUCCESS);  // the line feed ends it
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ab\n");
  EXPECT_EQ(viRead(s.vi, buf, 2, &n), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "cd");
  // What is left, "ef", has no termination character: the read times out
  // with it.
  ASSERT_TRUE(arrived.wait());
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
  EXPECT_EQ(viRead(s.vi, buf, sizeof buf, &n), VI_ERROR_TMO);
  EXPECT_EQ(n, 2u);
}

// --- Opens against a host that never answers ---------------------------------

// A DNS server on 127.0.0.1, where this suite's network namespace sends
// every lookup of a name outside the hosts file (tests/netns/run_in_netns.sh),
// that takes each query and never answers: the resolver's own retries would
// take ten seconds and more.
class SilentResolver {
 public:
  SilentResolver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(53);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~SilentResolver() { ::close(fd_); }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// What a row leaves running while its open is tried.
struct SilentPeers {
  std::vector<std::shared_ptr<void>> held;
  template <class T, class... Args>
  T& hold(Args&&... args) {
    auto peer = std::make_shared<T>(std::forward<Args>(args)...);
    held.push_back(peer);
    return *peer;
  }
};

struct SilentStep {
  const char* name;
  // Starts the silent peer and the helpers in front of it; returns the
  // resource to open ("" when the set-up failed).
  std::function<std::string(SilentPeers&)> setUp;
  friend void PrintTo(const SilentStep& s, std::ostream* os) { *os << s.name; }
};

constexpr const char* kVxi11Resource = "TCPIP0::127.0.0.1::inst0::INSTR";
constexpr const char* kUnknownName = "silent-host.example";

// A portmapper on port 111 that sends VXI-11 to `corePort`.
void portmapperFor(SilentPeers& peers, std::uint16_t corePort) {
  peers.hold<RpcServer>(111, [corePort](const RpcCall& c, RpcConnection& conn) {
    conn.send(acceptedReply(c.header.xid, wire::rpc::AcceptStat::success, xdrWords({corePort})));
  });
}
// An RPC server that takes every call and answers none.
RpcServer::Handler neverAnswers() {
  return [](const RpcCall&, RpcConnection&) {};
}

class SilentHost : public ::testing::TestWithParam<SilentStep> {};

// Each network step of an open has a bound of its own, whatever the open
// timeout (which bounds only a wait for a lock): a connect whose SYNs are
// dropped, a lookup the resolver never answers, a portmapper or a VXI-11
// device that takes its call and never replies. The open gives up at about
// that bound, three seconds; that it took most of it shows the peer really
// was silent (a refusal ends at once).
TEST_P(SilentHost, OpenGivesUpWithinItsBound) {
  SilentPeers peers;
  const std::string resource = GetParam().setUp(peers);
  ASSERT_FALSE(resource.empty()) << "the silent peer could not be set up";
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(viOpen(rm, resource.c_str(), VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, std::chrono::milliseconds(2500)) << "the peer was not silent";
  EXPECT_LT(took, std::chrono::seconds(8)) << "the open outlasted its bound";
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SilentHost,
    ::testing::Values(
        SilentStep{"SocketConnect",
                   [](SilentPeers& p) {
                     const auto port = p.hold<SilentPort>().port();
                     return port ? "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET" : "";
                   }},
        SilentStep{"SocketNameLookup",
                   [](SilentPeers& p) {
                     return p.hold<SilentResolver>().bound()
                                ? "TCPIP0::" + std::string(kUnknownName) + "::5025::SOCKET"
                                : "";
                   }},
        SilentStep{
            "PortmapperConnect",
            [](SilentPeers& p) { return p.hold<SilentPort>(111).port() ? kVxi11Resource : ""; }},
        SilentStep{"PortmapperCall",
                   [](SilentPeers& p) {
                     p.hold<RpcServer>(111, neverAnswers());
                     return kVxi11Resource;
                   }},
        SilentStep{"Vxi11NameLookup",
                   [](SilentPeers& p) {
                     return p.hold<SilentResolver>().bound()
                                ? "TCPIP0::" + std::string(kUnknownName) + "::inst0::INSTR"
                                : "";
                   }},
        SilentStep{"CoreChannelConnect",
                   [](SilentPeers& p) {
                     const auto port = p.hold<SilentPort>().port();
                     portmapperFor(p, port);
                     return port ? kVxi11Resource : "";
                   }},
        SilentStep{"CreateLink",
                   [](SilentPeers& p) {
                     portmapperFor(p, p.hold<RpcServer>(0, neverAnswers()).port());
                     return kVxi11Resource;
                   }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace benchfw::test
