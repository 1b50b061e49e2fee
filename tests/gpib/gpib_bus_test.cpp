// GPIB end to end: the updater's code and our VISA library in this process,
// the stand-in libgpib.so.0 loaded by the library's own dlopen (the test's
// LD_LIBRARY_PATH points at it), and benchfw-sim --gpib behind it as the
// instrument on the bus. A whole update with its exact standard error and
// where EOI went on the bus; the bus's failures as statuses; and, run with
// the older library's stand-in, the same through its process-wide globals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "driver/run_frame.h"
#include "entry_point.h"
#include "expected_stderr.h"
#include "logged_messages.h"
#include "payload/images.h"
#include "programs.h"
#include "scratch_dir.h"
#include "visa.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kResource = "GPIB0::17::INSTR";

class GpibEndToEnd : public ::testing::Test {
 protected:
  void startSim(const std::vector<std::string>& extra) {
    std::vector<std::string> flags = {"--port", "0", "--gpib", bus_, "--save-images", dir_};
    flags.insert(flags.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Simulator>(dir_, flags);
    // The raw socket listens once the bus is served.
    ASSERT_FALSE(sim_->resource().empty()) << sim_->errors();
    ::setenv("BENCHFW_FAKE_GPIB_BUS", bus_.c_str(), 1);
  }
  void TearDown() override {
    if (rm_ != VI_NULL) viClose(rm_);
  }
  ViSession open(const char* resource, ViUInt32 timeoutMs) {
    if (rm_ == VI_NULL) {
      EXPECT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    }
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, resource, VI_NO_LOCK, 0, &vi), VI_SUCCESS) << resource;
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, timeoutMs), VI_SUCCESS);
    return vi;
  }

  const ScratchDir scratch_{"gpib"};
  const std::string dir_ = scratch_.path();
  const std::string bus_ = dir_ + "/bus.sock";
  std::unique_ptr<Simulator> sim_;
  ViSession rm_ = VI_NULL;
};

std::string query(ViSession vi, const char* text) {
  EXPECT_EQ(viPrintf(vi, text), VI_SUCCESS) << text;
  char reply[256] = {};
  EXPECT_EQ(viScanf(vi, "%255t", reply), VI_SUCCESS) << text;
  return reply;
}

// What `benchfw GPIB0::17::INSTR` does, word for word, with a message on
// the bus for every write: each ends with EOI on its line feed, and the
// images' pieces go without it.
TEST_F(GpibEndToEnd, WholeUpdateWithEoiOnTheLastByteOfEachMessage) {
  startSim({"--restart-time", "0"});
  const Outcome o = runEntry(runFrame, {"benchfw", kResource});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, Texts{kResource}.fullUpdate());
  EXPECT_EQ(readBytes(dir_ + "/sub.bin"),
            std::vector<std::uint8_t>(subAppImage, subAppImage + kSubAppImageSize));
  EXPECT_EQ(readBytes(dir_ + "/main.bin"),
            std::vector<std::uint8_t>(mainAppImage, mainAppImage + kMainAppImageSize));
  sim_->process().stop();
  expectDownloadsOnTheWire(messagesOf(sim_->log(), "gpib17", "write"), 4096);
}

// Where no device answers, or no bus can be had, as the library reports it.
TEST_F(GpibEndToEnd, AbsentDevicesAndBoards) {
  startSim({});
  for (const char* nobody : {"GPIB0::5::INSTR", "GPIB0::17::3::INSTR"}) {
    SCOPED_TRACE(nobody);
    const ViSession vi = open(nobody, 200);  // a descriptor; nothing asked yet
    EXPECT_EQ(viPrintf(vi, "*CLS\n"), VI_ERROR_NLISTENERS);
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_TMO);  // no talker answers the poll
    EXPECT_EQ(viClear(vi), VI_ERROR_NLISTENERS);
  }
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm_, "GPIB1::17::INSTR", VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);
  ::setenv("BENCHFW_FAKE_GPIB_BUS", (dir_ + "/no-bus").c_str(), 1);  // the driver is not up
  EXPECT_EQ(viOpen(rm_, kResource, VI_NO_LOCK, 0, &vi), VI_ERROR_SYSTEM_ERROR);
  EXPECT_EQ(vi, static_cast<ViSession>(VI_NULL));
}

// A talker that never talks: the read ends with the session's time-out.
TEST_F(GpibEndToEnd, AnUnansweredQueryTimesOut) {
  startSim({"--opc-delay", "never"});
  const ViSession vi = open(kResource, 300);
  ASSERT_EQ(viPrintf(vi, "*OPC?\n"), VI_SUCCESS);
  char reply[16];
  const auto start = Clock::now();
  EXPECT_EQ(viScanf(vi, "%15t", reply), VI_ERROR_TMO);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

// A restart takes the device off the bus: a write finds no listener and a
// serial poll no talker, until it is back, running what it was told to.
TEST_F(GpibEndToEnd, TheDeviceLeavesTheBusWhileItRestarts) {
  startSim({"--restart-time", "1"});
  const ViSession vi = open(kResource, 200);
  ASSERT_EQ(viPrintf(vi, ":DIAG:HW:HOST:REB:SUB\n"), VI_SUCCESS);
  EXPECT_EQ(viPrintf(vi, "*IDN?\n"), VI_ERROR_NLISTENERS);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_TMO);
  const auto deadline = Clock::now() + 10s;
  while (viReadSTB(vi, &stb) != VI_SUCCESS && Clock::now() < deadline) {
  }
  EXPECT_EQ(query(vi, "*IDN?\n"), Texts::subBefore() + "\n");
}

// A serial poll shows a response waiting (MAV); a selected device clear
// throws it away.
TEST_F(GpibEndToEnd, SerialPollAndDeviceClear) {
  startSim({});
  const ViSession vi = open(kResource, 300);
  ViUInt16 primary = 0, secondary = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_GPIB_PRIMARY_ADDR, &primary), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_GPIB_SECONDARY_ADDR, &secondary), VI_SUCCESS);
  EXPECT_EQ(primary, 17);
  EXPECT_EQ(secondary, VI_NO_SEC_ADDR);

  ASSERT_EQ(viPrintf(vi, "*IDN?\n"), VI_SUCCESS);
  ViUInt16 stb = 0;
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb & 0x10, 0x10);
  ASSERT_EQ(viClear(vi), VI_SUCCESS);
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb & 0x10, 0);
  EXPECT_EQ(sim_->log().find("gpib17 device clear") != std::string::npos, true);
}

// With the termination character enabled a read ends after it, which the
// library's EOS setting does on the bus.
TEST_F(GpibEndToEnd, ReadsEndAtTheTerminationCharacterWhenAsked) {
  startSim({});
  const ViSession vi = open(kResource, 1000);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, ','), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  ViUInt32 count = 0;
  ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &count), VI_SUCCESS);
  unsigned char reply[64];
  EXPECT_EQ(viRead(vi, reply, sizeof reply, &count), VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), count), "BENCHLAB,");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE), VI_SUCCESS);
  EXPECT_EQ(viRead(vi, reply, sizeof reply, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), count), "BL-7000,SN000123,MAIN 2.5.0\n");
}

// The EOS byte is compared as the driver compares it: on the low 7 bits
// unless ibeos is given BIN (0x1000), so that 0x8A ends a read waiting for
// a line feed. The library asks for 8 bits, as VISA compares: a reply with
// 0x8A in it comes whole. (The stand-in is called here directly too, to
// show that it plays the driver's 7-bit compare.)
TEST_F(GpibEndToEnd, TheTerminationCharacterIsComparedOnEightBits) {
  startSim({"--reply", "*IDN?=A\\x8AB"});
  const ViSession vi = open(kResource, 1000);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  ViUInt32 count = 0;
  ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &count), VI_SUCCESS);
  unsigned char reply[64];
  EXPECT_GE(viRead(vi, reply, sizeof reply, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), count),
            "A\x8A"
            "B\n");

  void* driver = dlopen("libgpib.so.0", RTLD_NOW);
  ASSERT_NE(driver, nullptr);
  const auto ibdev =
      reinterpret_cast<int (*)(int, int, int, int, int, int)>(dlsym(driver, "ibdev"));
  const auto ibeos = reinterpret_cast<int (*)(int, int)>(dlsym(driver, "ibeos"));
  const auto ibwrt = reinterpret_cast<int (*)(int, const void*, long)>(dlsym(driver, "ibwrt"));
  const auto ibrd = reinterpret_cast<int (*)(int, void*, long)>(dlsym(driver, "ibrd"));
  const auto ibonl = reinterpret_cast<int (*)(int, int)>(dlsym(driver, "ibonl"));
  const auto ibcntl = static_cast<volatile long*>(dlsym(driver, "ibcntl"));
  ASSERT_TRUE(ibdev && ibeos && ibwrt && ibrd && ibonl && ibcntl);
  // ibsta END, ibeos REOS and BIN, time-out code 11 (1 s), from the
  // NI-488 function reference.
  constexpr int kEnd = 0x2000, kReos = 0x0400, kBin = 0x1000, k1s = 11;
  const int ud = ibdev(0, 17, 0, k1s, 1, 0);
  ASSERT_GE(ud, 0);
  const struct {
    int eos;
    const char* firstRead;
  } cases[] = {{kReos | '\n', "A\x8A"},
               {kReos | kBin | '\n',
                "A\x8A"
                "B\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eos);
    ASSERT_EQ(ibeos(ud, c.eos) & 0x8000, 0);
    ASSERT_EQ(ibwrt(ud, "*IDN?\n", 6) & 0x8000, 0);
    char bytes[64];
    std::string got;
    while (got.empty() || got.back() != '\n') {
      const int sta = ibrd(ud, bytes, sizeof bytes);
      ASSERT_EQ(sta & 0x8000, 0);
      ASSERT_NE(sta & kEnd, 0);
      const std::string piece(bytes, static_cast<std::size_t>(*ibcntl));
      if (got.empty()) {
        EXPECT_EQ(piece, c.firstRead);
      }
      got += piece;
    }
    EXPECT_EQ(got,
              "A\x8A"
              "B\n");
  }
  ibonl(ud, 0);
  dlclose(driver);
}

// Older releases of the library keep each call's outcome in process-wide
// globals only (this test runs with that stand-in): two threads, one
// talking to the instrument and one to an empty address, each still get
// their own outcome.
TEST_F(GpibEndToEnd, OlderLibraryWithOnlyGlobals) {
  void* handle = dlopen("libgpib.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!handle) handle = dlopen("libgpib.so.0", RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(dlsym(handle, "ThreadIberr"), nullptr) << "not the older library's stand-in";
  dlclose(handle);

  startSim({});
  const ViSession instrument = open(kResource, 2000);
  const ViSession nobody = open("GPIB0::5::INSTR", 2000);
  auto talking = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      if (query(instrument, "*IDN?\n") != Texts::mainBefore() + "\n") return false;
    }
    return true;
  });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(viPrintf(nobody, "*CLS\n"), VI_ERROR_NLISTENERS);
  EXPECT_TRUE(talking.get());
}

}  // namespace
}  // namespace benchfw::test
