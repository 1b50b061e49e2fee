// The real updater against the real simulator over VXI-11
// (TCPIP0::127.0.0.1::inst0::INSTR, and TCPIP0::[::1]::inst0::INSTR;
// portmapper on port 111, so every test runs in a private network
// namespace): whole updates with what the instrument saw checked byte for
// byte (also through a device that takes part of each write), the device
// lock between two clients, device errors as statuses, and restarts while
// the client retries. (Status polls answered late or never: late_poll_test.cpp.)
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_stderr.h"
#include "logged_messages.h"
#include "payload/images.h"
#include "programs.h"
#include "scratch_dir.h"
#include "visa.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kResource = "TCPIP0::127.0.0.1::inst0::INSTR";

class Vxi11EndToEnd : public ::testing::Test {
 protected:
  void startSim(const std::vector<std::string>& extra, bool waitUntilListening = true) {
    std::vector<std::string> flags = {"--vxi11", "--save-images", dir_};
    flags.insert(flags.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Simulator>(dir_, flags);
    if (waitUntilListening) {
      ASSERT_TRUE(waitForPort(111, 10s)) << sim_->errors();
    }
  }
  // Runs the updater to its end (bounded); returns the exit status.
  int runUpdater(const std::string& resource = kResource) {
    const UpdaterRun run = test::runUpdater(dir_, resource, 180s);
    updaterStderr_ = run.err;
    return run.status.value_or(-1);
  }
  const std::string& updaterStderr() const { return updaterStderr_; }
  // What the updater writes for a whole update of a simulator that starts
  // in the main application.
  static std::string expectedUpdateStderr() { return Texts{kResource}.fullUpdate(); }

  const ScratchDir scratch_{"vxi11"};
  const std::string dir_ = scratch_.path();
  std::unique_ptr<Simulator> sim_;
  std::string updaterStderr_;
};

void expectImagesStored(const std::string& dir) {
  EXPECT_EQ(readBytes(dir + "/sub.bin"),
            std::vector<std::uint8_t>(subAppImage, subAppImage + kSubAppImageSize));
  EXPECT_EQ(readBytes(dir + "/main.bin"),
            std::vector<std::uint8_t>(mainAppImage, mainAppImage + kMainAppImageSize));
}

// How much the device takes: up to what create_link advertises, or (with
// the short-write fault) less, so that the library sends the rest again
// from where the device stopped.
struct WriteLimits {
  const char* name;
  std::size_t maxRecvSize;
  const char* shortWrite;  // --short-write; nullptr: the device takes whole chunks
  std::size_t mostTaken;   // the largest device_write the device takes
  friend void PrintTo(const WriteLimits& c, std::ostream* os) { *os << c.name; }
};

class FullUpdate : public Vxi11EndToEnd, public ::testing::WithParamInterface<WriteLimits> {};

TEST_P(FullUpdate, SendsBothImagesAsSingleMessagesWithEndOnTheirLineFeed) {
  const WriteLimits& limits = GetParam();
  std::vector<std::string> flags = {"--restart-time", "0", "--max-recv-size",
                                    std::to_string(limits.maxRecvSize)};
  if (limits.shortWrite) flags.insert(flags.end(), {"--short-write", limits.shortWrite});
  startSim(flags);
  EXPECT_EQ(runUpdater(), 0);
  EXPECT_EQ(updaterStderr(), expectedUpdateStderr());
  expectImagesStored(dir_);
  sim_->process().stop();
  const std::string log = readFile(dir_ + "/sim.log");
  expectDownloadsOnTheWire(messagesOf(log, "/lid", "device_write"), limits.mostTaken);
  if (limits.shortWrite) {
    // Most chunks of the images were taken in part: the resends were many.
    EXPECT_GT(occurrences(log, " offered=" + std::to_string(limits.maxRecvSize) + " "), 50u);
  }
}

// The short rows: 40000 of every 65536 bytes, so each resend starts at a
// different place within the caller's block; and half of every write, so
// that each command, too, arrives in pieces and its END rides on a resend.
INSTANTIATE_TEST_SUITE_P(
    Vxi11, FullUpdate,
    ::testing::Values(WriteLimits{"Chunks4096", 4096, nullptr, 4096},
                      WriteLimits{"Chunks1MiB", 1u << 20, nullptr, 1u << 20},
                      WriteLimits{"DeviceTakesPartOfEachChunk", 65536, "40000", 40000},
                      WriteLimits{"DeviceTakesHalfOfEachWrite", 65536, "half", 32768}),
    [](const auto& row) { return std::string(row.param.name); });

// A device that takes nothing of a device_write is making no progress: the
// write ends with an error after that one call, rather than sending the
// same bytes again for ever, and nothing is reported sent.
TEST_F(Vxi11EndToEnd, DeviceThatTakesNothingFailsTheWrite) {
  startSim({"--short-write", "0"});
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, kResource, VI_NO_LOCK, 100, &vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
  ViUInt32 sent = 99;
  EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*CLS\n"), 5, &sent), VI_ERROR_IO);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(occurrences(sim_->log(), "device_write len=0 end=0 offered=5"), 1u);
  viClose(rm);
}

// A LAN/GPIB gateway's name for the instrument at GPIB address 17 reaches
// the same instrument as its own name.
TEST_F(Vxi11EndToEnd, GatewayNameOfAGpibDeviceUpdatesToo) {
  const std::string gateway = "TCPIP0::127.0.0.1::gpib0,17::INSTR";
  startSim({"--restart-time", "0"});
  EXPECT_EQ(runUpdater(gateway), 0);
  EXPECT_EQ(updaterStderr(), Texts{gateway}.fullUpdate());
  expectImagesStored(dir_);
  EXPECT_NE(sim_->log().find("create_link device=\"gpib0,17\" locked"), std::string::npos);
}

// The instrument is deaf at first and each restart outlasts the updater's
// wait, so every phase's open is refused and retried until it is back.
TEST_F(Vxi11EndToEnd, UpdaterRetriesWhileTheInstrumentIsDown) {
  startSim({"--listen-delay", "2", "--restart-time", "7"}, false);
  EXPECT_EQ(runUpdater(), 0);
  EXPECT_EQ(updaterStderr(), expectedUpdateStderr());
  expectImagesStored(dir_);
}

// The whole update with the instrument on the IPv6 loopback address.
TEST_F(Vxi11EndToEnd, UpdatesOverIpv6) {
  ASSERT_TRUE(hasIpv6Loopback()) << "::1 is not up on lo in this network namespace";
  startSim({"--restart-time", "0", "--listen", "::1"}, false);
  ASSERT_TRUE(waitForPort(111, 10s, "::1")) << sim_->errors();
  const std::string resource = "TCPIP0::[::1]::inst0::INSTR";
  EXPECT_EQ(runUpdater(resource), 0);
  EXPECT_EQ(updaterStderr(), Texts{resource}.fullUpdate());
  expectImagesStored(dir_);
}

// Two clients of one instrument: the device lock taken by an exclusive
// open holds off the other client's exclusive open and its I/O, until the
// first closes. (Two host names for one instrument, so the library's own
// in-process lock does not decide it first.)
TEST_F(Vxi11EndToEnd, DeviceLockBetweenTwoClients) {
  startSim({});
  ViSession rm = VI_NULL, first = VI_NULL, second = VI_NULL, third = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, kResource, VI_EXCLUSIVE_LOCK, 100, &first), VI_SUCCESS);
  const char* other = "TCPIP0::localhost::inst0::INSTR";
  EXPECT_EQ(viOpen(rm, other, VI_EXCLUSIVE_LOCK, 100, &second), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(second, static_cast<ViSession>(VI_NULL));
  ASSERT_EQ(viOpen(rm, other, VI_NO_LOCK, 100, &third), VI_SUCCESS);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(third, &stb), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viPrintf(third, "*CLS\n"), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viReadSTB(first, &stb), VI_SUCCESS);

  EXPECT_EQ(viClose(first), VI_SUCCESS);
  EXPECT_EQ(viReadSTB(third, &stb), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, other, VI_EXCLUSIVE_LOCK, 100, &second), VI_SUCCESS);
  viClose(rm);
}

// What the instrument reports, as the library returns it: a read with no
// query pending times out (and the instrument queues -420); a session the
// instrument forgot in a restart has lost its connection.
TEST_F(Vxi11EndToEnd, DeviceErrorsBecomeStatuses) {
  startSim({"--restart-time", "0.5"});
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, kResource, VI_NO_LOCK, 100, &vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
  char reply[256];
  ViUInt32 size = sizeof reply - 1;
  EXPECT_EQ(viScanf(vi, "%#t", &size, reply), VI_ERROR_TMO);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
  ASSERT_EQ(viPrintf(vi, ":SYST:ERR?\n"), VI_SUCCESS);
  size = sizeof reply - 1;
  ASSERT_EQ(viScanf(vi, "%#t", &size, reply), VI_SUCCESS);
  EXPECT_EQ(std::string(reply, size), "-420,\"Query UNTERMINATED\"\n");

  ASSERT_EQ(viPrintf(vi, ":DIAG:HW:HOST:REB:SUB\n"), VI_SUCCESS);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_CONN_LOST);
  viClose(rm);
}

}  // namespace
}  // namespace benchfw::test
