#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "refusing_port.h"
#include "session_fixture.h"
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
  const std::string names[] = {refusing.resource(), "TCPIP0::127.0.0.1::x::SOCKET",
                               "GPIB0::5::INSTR", "ASRL/dev/null::INSTR",
                               "TCPIP0::127.0.0.1::inst0::INSTR", server.resource()};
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
// write: a peer that reads in bursts, pausing less than the timeout each
// time, takes a block that needs several timeouts in all.
TEST(Faults, SlowReaderTakesALongWriteInFull) {
  constexpr ViUInt32 kTimeoutMs = 1000;
  constexpr auto kPause = std::chrono::milliseconds(400);
  const std::vector<unsigned char> block(24 * 1024 * 1024, 'C');
  std::promise<std::size_t> received;
  LoopbackServer server([&](int fd) {
    std::size_t total = 0;
    std::vector<char> buf(1 << 20);
    for (bool open = true; open && total < block.size();) {
      std::this_thread::sleep_for(kPause);
      for (;;) {  // everything waiting, then the next pause
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        open = n != 0;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
    }
    received.set_value(total);
    readToEof(fd);
  });
  // A small receive window keeps the pauses many: the kernel's buffers on
  // both sides hold a few MiB at most.
  server.setReceiveBuffer(256 * 1024);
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
  LoopbackServer server([](int fd) {
    std::string line = readLine(fd);
    sendText(fd, "ab\ncdef");
    readToEof(fd);
    (void)line;
  });
  OpenSession s(server, 200);
  ViUInt32 n = 0;
  ASSERT_EQ(viWrite(s.vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
  EXPECT_EQ(n, 6u);
  ViByte buf[8] = {};
  EXPECT_EQ(viRead(s.vi, buf, sizeof buf, &n), VI_SUCCESS);  // the line feed ends it
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ab\n");
  EXPECT_EQ(viRead(s.vi, buf, 2, &n), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "cd");
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  EXPECT_EQ(viRead(s.vi, buf, sizeof buf, &n), VI_ERROR_TMO);
  EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace benchfw::test
