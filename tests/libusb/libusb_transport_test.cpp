// Our USBTMC transport over libusb (visa/src/libusb_bus.cpp), the process
// loading the stand-in for libusb-1.0 with the simulated instrument on its
// bus (fake_libusb.cpp): enumeration, descriptors, the claim, the status
// byte on the control endpoint and Interrupt-IN, device clear, a time-out
// and its abort, and viClose cutting off a read that waits inside libusb.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "visa.h"

namespace {

using namespace std::chrono_literals;

// The simulated instrument's ids and serial number, as the stand-in puts
// it on the bus.
constexpr const char* kResource = "USB0::0x1234::0x5678::SN000123::INSTR";
// The USB488 device's Bulk-IN endpoint: number 2, direction bit 7 set
// (USB 2.0, 9.6.6, bEndpointAddress).
constexpr unsigned char kBulkIn = 0x82;
// The status byte's message-available bit (IEEE 488.2: bit 4).
constexpr ViUInt16 kMav = 0x10;

using AwaitTransfer = int (*)(unsigned char endpoint, unsigned timeoutMs);

AwaitTransfer standIn() {
  return reinterpret_cast<AwaitTransfer>(
      ::dlsym(RTLD_DEFAULT, "benchfw_fake_libusb_await_transfer"));
}

class Libusb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Against the real libusb these cases would test nothing.
    ASSERT_NE(standIn(), nullptr) << "the stand-in for libusb-1.0 is not loaded";
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  }
  void TearDown() override {
    if (rm != VI_NULL) viClose(rm);
  }

  // A session on the one instrument of this process, cleared as benchfw
  // clears it: a case before may have left it a read request it cut off.
  ViSession open(ViUInt32 timeoutMs = 2000) {
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm, const_cast<ViRsrc>(kResource), VI_NULL, 0, &vi), VI_SUCCESS);
    if (vi == VI_NULL) return vi;
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, timeoutMs);
    return vi;
  }

  static ViStatus write(ViSession vi, const std::string& text) {
    ViUInt32 count = 0;
    return viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                   static_cast<ViUInt32>(text.size()), &count);
  }
  static ViStatus read(ViSession vi, std::string* out) {
    char buffer[512];
    ViUInt32 count = 0;
    const ViStatus status =
        viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count);
    out->assign(buffer, count);
    return status;
  }

  ViSession rm = VI_NULL;
};

TEST_F(Libusb, FindsTheInstrumentAndQueriesIt) {
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char found[256] = {};
  ASSERT_EQ(viFindRsrc(rm, const_cast<ViString>("USB?*INSTR"), &list, &count, found),
            VI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(found, kResource);
  viClose(list);

  const ViSession vi = open();
  ASSERT_NE(vi, VI_NULL);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(vi, &reply), VI_SUCCESS);
  EXPECT_NE(reply.find("SN000123"), std::string::npos) << reply;
  EXPECT_EQ(reply.back(), '\n');
  EXPECT_EQ(viClose(vi), VI_SUCCESS);

  ViSession absent = VI_NULL;
  EXPECT_EQ(viOpen(rm, const_cast<ViRsrc>("USB0::0x1234::0x5678::SN999999::INSTR"), VI_NULL, 0,
                   &absent),
            VI_ERROR_RSRC_NFOUND);
}

// One host at a time has the interface: a second session is refused until
// the first one lets go of it at close.
TEST_F(Libusb, InterfaceHeldUntilClose) {
  const ViSession first = open();
  ASSERT_NE(first, VI_NULL);
  ViSession second = VI_NULL;
  EXPECT_EQ(viOpen(rm, const_cast<ViRsrc>(kResource), VI_NULL, 0, &second), VI_ERROR_RSRC_BUSY);
  EXPECT_EQ(viClose(first), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, const_cast<ViRsrc>(kResource), VI_NULL, 0, &second), VI_SUCCESS);
  EXPECT_EQ(viClose(second), VI_SUCCESS);
}

// The status byte comes over the control endpoint and Interrupt-IN, and
// follows the output queue; a clear empties it.
TEST_F(Libusb, StatusByteAndClear) {
  const ViSession vi = open(200);
  ASSERT_NE(vi, VI_NULL);
  ViUInt16 stb = 0xFFFF;
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb & kMav, 0);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb & kMav, kMav);

  ASSERT_EQ(viClear(vi), VI_SUCCESS);
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb & kMav, 0);
  std::string reply;
  EXPECT_EQ(read(vi, &reply), VI_ERROR_TMO) << "a cleared reply came: " << reply;

  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(read(vi, &reply), VI_SUCCESS);
  EXPECT_NE(reply.find("SN000123"), std::string::npos) << reply;
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// A read with nothing to come ends by its time-out; the transfer is then
// aborted on the control endpoint and the next query is answered in step.
TEST_F(Libusb, ReadTimesOutAndTheDialogueGoesOn) {
  const ViSession vi = open(50);
  ASSERT_NE(vi, VI_NULL);
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read(vi, &reply), VI_ERROR_TMO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(reply, "");

  viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
  ASSERT_EQ(write(vi, "*STB?\n"), VI_SUCCESS);
  EXPECT_EQ(read(vi, &reply), VI_SUCCESS);
  EXPECT_EQ(reply.back(), '\n') << reply;
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// viClose from another thread cancels the Bulk-IN transfer the read waits
// in, once it is truly waiting there.
TEST_F(Libusb, CloseCutsOffAWaitingRead) {
  const ViSession vi = open(VI_TMO_INFINITE);
  ASSERT_NE(vi, VI_NULL);
  auto reading = std::async(std::launch::async, [vi] {
    std::string reply;
    return read(vi, &reply);
  });
  ASSERT_EQ(standIn()(kBulkIn, 5000), 1) << "the read never reached Bulk-IN";
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reading.get(), VI_ERROR_ABORT);
}

}  // namespace
