// Our USBTMC transport over libusb (visa/src/transports/usbtmc/libusb_bus.cpp), the process
// loading the stand-in for libusb-1.0 with the simulated instrument on its
// bus (fake_libusb.cpp): enumeration, descriptors, the claim, the status
// byte on the control endpoint and Interrupt-IN, device clear, a time-out
// and its abort, viClose cutting off a read that waits inside libusb, and
// what libusb's own failures become.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <ostream>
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
using Fail = void (*)(const char* call, int error);

AwaitTransfer standIn() {
  return reinterpret_cast<AwaitTransfer>(
      ::dlsym(RTLD_DEFAULT, "benchfw_fake_libusb_await_transfer"));
}
// Makes the next call of `call` in the stand-in return `error`.
void failNext(const char* call, int error) {
  reinterpret_cast<Fail>(::dlsym(RTLD_DEFAULT, "benchfw_fake_libusb_fail"))(call, error);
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
    const ViStatus status = viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count);
    out->assign(buffer, count);
    return status;
  }

  ViSession rm = VI_NULL;
};

TEST_F(Libusb, FindsTheInstrumentAndQueriesIt) {
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char found[256] = {};
  ASSERT_EQ(viFindRsrc(rm, const_cast<ViString>("USB?*INSTR"), &list, &count, found), VI_SUCCESS);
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
  EXPECT_EQ(
      viOpen(rm, const_cast<ViRsrc>("USB0::0x1234::0x5678::SN999999::INSTR"), VI_NULL, 0, &absent),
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
  // Long enough never to end by itself while the test runs, short enough
  // that a close that cuts nothing off fails the case instead of hanging it.
  const ViSession vi = open(10000);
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

// What a failing libusb call becomes at the VISA API: where the device
// cannot be found, opened or claimed, and where a transfer cannot be
// submitted or the event loop breaks under it (the call still ends).
struct Refusal {
  const char* call;
  int error;
  enum Action { open, write, query } action;
  ViStatus expected;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.call << " " << r.error; }

class LibusbRefusal : public Libusb, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LibusbRefusal, BecomesTheVisaStatus) {
  const Refusal& r = GetParam();
  ViSession vi = VI_NULL;
  if (r.action != Refusal::open) {
    vi = open();
    ASSERT_NE(vi, VI_NULL);
  }
  failNext(r.call, r.error);
  if (r.action == Refusal::open) {
    EXPECT_EQ(viOpen(rm, const_cast<ViRsrc>(kResource), VI_NULL, 0, &vi), r.expected);
  } else if (r.action == Refusal::write) {
    EXPECT_EQ(write(vi, "*CLS\n"), r.expected);
  } else {
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(vi, &reply), r.expected);
  }
  failNext(r.call, 0);  // in case it was never called
  if (vi != VI_NULL) viClose(vi);

  // The next session has the instrument as before.
  vi = open();
  ASSERT_NE(vi, VI_NULL);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(vi, &reply), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LibusbRefusal,
    ::testing::Values(
        // No USB on this machine, or no list of its devices: nothing found.
        Refusal{"libusb_init", LIBUSB_ERROR_OTHER, Refusal::open, VI_ERROR_RSRC_NFOUND},
        Refusal{"libusb_get_device_list", LIBUSB_ERROR_NO_MEM, Refusal::open, VI_ERROR_RSRC_NFOUND},
        // A device this user may not open may be the one: busy, not absent.
        Refusal{"libusb_open", LIBUSB_ERROR_ACCESS, Refusal::open, VI_ERROR_RSRC_BUSY},
        Refusal{"libusb_get_string_descriptor_ascii", LIBUSB_ERROR_IO, Refusal::open,
                VI_ERROR_RSRC_NFOUND},
        Refusal{"libusb_get_active_config_descriptor", LIBUSB_ERROR_IO, Refusal::open,
                VI_ERROR_RSRC_NFOUND},
        Refusal{"libusb_claim_interface", LIBUSB_ERROR_BUSY, Refusal::open, VI_ERROR_RSRC_BUSY},
        Refusal{"libusb_claim_interface", LIBUSB_ERROR_NO_DEVICE, Refusal::open,
                VI_ERROR_RSRC_NFOUND},
        Refusal{"libusb_submit_transfer", LIBUSB_ERROR_NO_DEVICE, Refusal::write,
                VI_ERROR_CONN_LOST},
        Refusal{"libusb_handle_events_completed", LIBUSB_ERROR_IO, Refusal::write, VI_ERROR_IO},
        // The response's transfer on Bulk-IN ends with the endpoint halted,
        // or with more than the buffer holds.
        Refusal{"transfer 0x82", LIBUSB_TRANSFER_STALL, Refusal::query, VI_ERROR_OUTP_PROT_VIOL},
        Refusal{"transfer 0x82", LIBUSB_TRANSFER_OVERFLOW, Refusal::query,
                VI_ERROR_RAW_RD_PROT_VIOL}),
    [](const ::testing::TestParamInfo<Refusal>& row) {
      std::string name =
          std::string(row.param.call) + "_" + std::to_string(std::abs(row.param.error));
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

}  // namespace
