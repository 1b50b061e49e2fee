// Our USBTMC transport against the simulated USB488 instrument (sim/fronts/usb/),
// through the VISA API: messages and replies across packet and transfer
// boundaries, the termination character, the status byte on the control
// endpoint and on Interrupt-IN, device clear, time-outs and every fault of
// the simulated device, opening by name, restarts and viClose from
// another thread. Last, libusb's own enumeration, which finds no device on
// a machine without USB.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing.h"
#include "scratch_dir.h"
#include "transports/usbtmc/usb_bus.h"
#include "usb_instrument.h"
#include "visa.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The protocol's numbers as the standards give them, written out here so
// that a misreading in wire/usbtmc.h cannot be mirrored by the tests.
namespace tmc {
// USBTMC 1.0, 3.2.1 and 3.3.1 (Tables 1 and 9): every bulk header is 12 bytes.
constexpr std::size_t kHeaderSize = 12;
// USBTMC 1.0, 4.2.1, Table 15, and USB488 1.0, 4.2, Table 9: bRequest.
constexpr std::uint8_t kInitiateAbortBulkOut = 1;
constexpr std::uint8_t kCheckAbortBulkOutStatus = 2;
constexpr std::uint8_t kInitiateAbortBulkIn = 3;
constexpr std::uint8_t kCheckAbortBulkInStatus = 4;
constexpr std::uint8_t kInitiateClear = 5;
constexpr std::uint8_t kCheckClearStatus = 6;
constexpr std::uint8_t kGetCapabilities = 7;
constexpr std::uint8_t kReadStatusByte = 128;
constexpr std::uint8_t kRenControl = 160;
// USB 2.0, 9.3.1 and 9.4, Table 9-4: bmRequestType of the class requests
// (IN, class, to the interface / to an endpoint), and CLEAR_FEATURE
// (bmRequestType 0x02, bRequest 1, wValue 0 ENDPOINT_HALT) to an endpoint.
constexpr std::uint8_t kToInterface = 0xA1;
constexpr std::uint8_t kToEndpoint = 0xA2;
constexpr std::uint8_t kStandardToEndpoint = 0x02;
constexpr std::uint8_t kClearFeature = 1;
// USBTMC 1.0, 4.2.1, Table 16, and USB488 1.0, 4.3.1, Table 12:
// USBTMC_status.
constexpr std::uint8_t kSuccess = 0x01;
constexpr std::uint8_t kPending = 0x02;
constexpr std::uint8_t kFailed = 0x80;
constexpr std::uint8_t kTransferNotInProgress = 0x81;
constexpr std::uint8_t kInterruptInBusy = 0x20;
// USB488 1.0, 3.4.1 and 3.4.2: Interrupt-IN bNotify1 -- 0x80 | bTag for
// the answer to READ_STATUS_BYTE, 0x81 for a service request.
constexpr std::uint8_t kNotifyStatusByte = 0x80;
constexpr std::uint8_t kNotifyServiceRequest = 0x81;
}  // namespace tmc

sim::InstrumentConfig instrumentConfig() {
  sim::InstrumentConfig config;
  config.acceptAnyImage = true;  // the downloads below are plain bytes
  config.restartTime = 300ms;
  return config;
}

class UsbSession {
 public:
  explicit UsbSession(const std::string& resource, ViUInt32 timeoutMs = 2000) {
    EXPECT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    status = viOpen(rm, resource.c_str(), VI_NO_LOCK, 0, &vi);
    if (status == VI_SUCCESS) viSetAttribute(vi, VI_ATTR_TMO_VALUE, timeoutMs);
  }
  ~UsbSession() { viClose(rm); }
  UsbSession(const UsbSession&) = delete;
  UsbSession& operator=(const UsbSession&) = delete;

  // Sends `command` as one message and reads the reply (its line feed
  // stripped) into *reply; the status of the first step that failed.
  ViStatus query(const std::string& command, std::string* reply) {
    reply->clear();
    if (ViStatus st = viPrintf(vi, "%s\n", command.c_str()); st != VI_SUCCESS) return st;
    std::vector<char> text(8192);
    ViUInt32 size = static_cast<ViUInt32>(text.size() - 1);
    const ViStatus st = viScanf(vi, "%#t", &size, text.data());
    if (st == VI_SUCCESS) reply->assign(text.data(), size);
    if (!reply->empty() && reply->back() == '\n') reply->pop_back();
    return st;
  }

  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;
  ViStatus status = VI_ERROR_SYSTEM_ERROR;
};

const std::string kIdentity = "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0";

// Sends the command and block of a download of `image` to the sub
// application, as the updater does up to the block's closing line feed;
// the status of the step that failed.
ViStatus sendSubImage(ViSession vi, const std::vector<unsigned char>& image) {
  const auto size = static_cast<ViUInt32>(image.size());
  if (ViStatus st = viPrintf(vi, ":DIAG:HW:HOST:FW:UPD:SUB #9%09u", size); st != VI_SUCCESS)
    return st;
  ViUInt32 accepted = 0;
  return viBufWrite(vi, image.data(), size, &accepted);
}

// ---- the same dialogue on differently built devices --------------------------------

struct Build {
  const char* name;
  sim::UsbDeviceConfig device;
  visa::UsbtmcSettings settings;
};

sim::UsbDeviceConfig deviceWith(std::uint16_t maxPacket, bool interrupt, bool termChar) {
  sim::UsbDeviceConfig device;
  device.maxPacket = maxPacket;
  device.interruptEndpoint = interrupt;
  device.termChar = termChar;
  return device;
}

const Build kBuilds[] = {
    // High speed, status byte on Interrupt-IN, TermChar done by the device,
    // the library's own transfer sizes.
    {"high_speed", deviceWith(512, true, true), {}},
    // Full speed, status byte in the control reply, no TermChar in the
    // device, and transfers so small that every message and reply spans
    // several.
    {"full_speed_small_transfers", deviceWith(64, false, false), {100, 48}},
};

// Named in the test's output by its name rather than its bytes.
void PrintTo(const Build& build, std::ostream* os) { *os << build.name; }

class UsbDialogue : public ::testing::TestWithParam<Build> {
 protected:
  UsbInstrument& instrument(sim::InstrumentConfig config = instrumentConfig()) {
    usb_ = std::make_unique<UsbInstrument>(std::move(config), GetParam().device,
                                           GetParam().settings, logPath());
    return *usb_;
  }
  std::string logPath() const { return scratch_.path() + "/sim.log"; }

  const ScratchDir scratch_{"usbtmc"};
  std::unique_ptr<UsbInstrument> usb_;
};

struct LoggedTransfer {
  unsigned tag;
  std::size_t length;
  bool eom;
};

// The DEV_DEP_MSG_OUT transfers the device logged, in order.
std::vector<LoggedTransfer> transfersOut(const std::string& logPath) {
  std::vector<LoggedTransfer> transfers;
  std::ifstream log(logPath);
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("DEV_DEP_MSG_OUT ");
    unsigned tag = 0;
    std::size_t length = 0;
    int eom = 0;
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "DEV_DEP_MSG_OUT tag=%u len=%zu eom=%d", &tag, &length,
                    &eom) == 3)
      transfers.push_back({tag, length, eom == 1});
  }
  return transfers;
}

// Downloads of every length around one, two and three packets, and one
// over several transfers of the library's own size: each image is stored
// byte for byte; on the wire each message is transfers of at most the
// chosen size, EOM on its last only, bTags never 0 nor repeated.
TEST_P(UsbDialogue, MessagesAcrossPacketAndTransferBoundariesArriveWhole) {
  UsbInstrument& usb = instrument();
  UsbSession s(usb.resource());
  ASSERT_EQ(s.status, VI_SUCCESS);
  const std::size_t packet = GetParam().device.maxPacket;
  std::vector<std::size_t> sizes;
  for (std::size_t k = 1; k <= 3; ++k)
    for (std::size_t n = k * packet - 8; n <= k * packet + 8; ++n) sizes.push_back(n);
  sizes.push_back(4096 + 3);  // past the formatted write buffer: the gather path
  sizes.push_back(2 * GetParam().settings.maxOutTransfer + 5);
  for (const std::size_t size : sizes) {
    SCOPED_TRACE("image of " + std::to_string(size) + " bytes");
    std::vector<unsigned char> image(size);
    for (std::size_t i = 0; i < size; ++i)
      image[i] = static_cast<unsigned char>(i % 3 ? i * 7 : '\n');
    ASSERT_EQ(sendSubImage(s.vi, image), VI_SUCCESS);
    // As the updater ends a download: the block's line feed, then *OPC?.
    ASSERT_EQ(viPrintf(s.vi, "\n*OPC?\n"), VI_SUCCESS);
    char reply[16] = {};
    ASSERT_EQ(viScanf(s.vi, "%15t", reply), VI_SUCCESS);
    EXPECT_STREQ(reply, "1\n");
    const auto stored = usb.instrument().storedImage(sim::App::sub);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(std::equal(stored->begin(), stored->end(), image.begin(), image.end()));
  }
  std::string error;
  ASSERT_EQ(s.query(":SYST:ERR?", &error), VI_SUCCESS);
  EXPECT_EQ(error, "+0,\"No error\"");

  const std::vector<LoggedTransfer> transfers = transfersOut(logPath());
  ASSERT_FALSE(transfers.empty());
  unsigned previousTag = 0;
  std::size_t messageLength = 0;
  std::vector<std::size_t> messages;
  for (const LoggedTransfer& t : transfers) {
    EXPECT_NE(t.tag, 0u);
    EXPECT_NE(t.tag, previousTag);
    EXPECT_LE(t.length, GetParam().settings.maxOutTransfer);
    EXPECT_GT(t.length, 0u);
    previousTag = t.tag;
    messageLength += t.length;
    if (t.eom) {
      messages.push_back(messageLength);
      messageLength = 0;
    }
  }
  EXPECT_EQ(messageLength, 0u) << "a message without EOM at its end";
  for (const std::size_t size : sizes) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), 36 + size + 1), messages.end())
        << "no single message carried the download of " << size << " bytes";
  }
}

// A reply far longer than one response (and than the formatted read
// buffer) comes whole, END on its last byte.
TEST_P(UsbDialogue, LongRepliesComeWhole) {
  sim::InstrumentConfig config = instrumentConfig();
  const std::string longIdentity(3000, 'I');
  config.faults.replies[sim::CommandId::idnQuery] = longIdentity;
  UsbInstrument& usb = instrument(config);
  UsbSession s(usb.resource());
  ASSERT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_SUCCESS);
  std::vector<unsigned char> buffer(5000);
  ViUInt32 got = 0;
  EXPECT_EQ(viRead(s.vi, buffer.data(), static_cast<ViUInt32>(buffer.size()), &got), VI_SUCCESS);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got), longIdentity + "\n");
  // A read smaller than the reply stops at its count; the rest follows.
  ASSERT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(viRead(s.vi, buffer.data(), 1000, &got), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(viRead(s.vi, buffer.data(), static_cast<ViUInt32>(buffer.size()), &got), VI_SUCCESS);
  EXPECT_EQ(got, 2001u);
}

// With the termination character on, reads stop after it, whether the
// device stops there or the library does.
TEST_P(UsbDialogue, ReadsStopAtTheTerminationCharacter) {
  UsbInstrument& usb = instrument();
  UsbSession s(usb.resource());
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TERMCHAR, ','), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  ASSERT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_SUCCESS);
  const std::pair<std::string, ViStatus> expected[] = {
      {"BENCHLAB,", VI_SUCCESS_TERM_CHAR},
      {"BL-7000,", VI_SUCCESS_TERM_CHAR},
      {"SN000123,", VI_SUCCESS_TERM_CHAR},
      {"MAIN 2.5.0\n", VI_SUCCESS},
  };
  for (const auto& [text, status] : expected) {
    unsigned char buffer[100];
    ViUInt32 got = 0;
    EXPECT_EQ(viRead(s.vi, buffer, sizeof buffer, &got), status);
    EXPECT_EQ(std::string(buffer, buffer + got), text);
  }
}

// viReadSTB: MAV while a reply waits, the error queue bit, both from
// READ_STATUS_BYTE (control reply or Interrupt-IN, as the device has it).
TEST_P(UsbDialogue, StatusByte) {
  UsbInstrument& usb = instrument();
  UsbSession s(usb.resource());
  ViUInt16 stb = 0xFFFF;
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0);
  ASSERT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0x10);
  std::string reply;
  ASSERT_EQ(viScanf(s.vi, "%*t"), VI_SUCCESS);
  ASSERT_EQ(viPrintf(s.vi, "NO:SUCH:HEADER\n"), VI_SUCCESS);
  for (int i = 0; i < 130; ++i) {  // through a wrap of the 2-127 bTags
    ASSERT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
    ASSERT_EQ(stb, 0x04);
  }
}

// The instrument's fault that holds back its status byte after a start:
// the poll it hits times out (the byte late on Interrupt-IN, or the
// control reply unfinished), the next one is answered.
TEST_P(UsbDialogue, StatusByteHeldBack) {
  sim::InstrumentConfig config = instrumentConfig();
  sim::DelayedReply never;
  never.never = true;
  config.faults.delayedReplies[sim::CommandId::stbQuery] = never;
  UsbInstrument& usb = instrument(config);
  UsbSession s(usb.resource(), 300);
  ViUInt16 stb = 0xFFFF;
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_ERROR_TMO);
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, UsbDialogue, ::testing::ValuesIn(kBuilds),
                         [](const auto& build) { return std::string(build.param.name); });

// A long reply read in pieces of every size around the ones whose
// responses fill one or two packets exactly, and so end with a zero-length
// packet -- or, from a device that would rather not send one, with as many
// alignment bytes as it may (one short of a packet): the pieces put
// together are the reply, END on its last byte only, and no zero-length
// packet is left over to end the next read early.
TEST(Usbtmc, ResponsesEndingOnAPacketBoundary) {
  const std::string identity(700, 'I');
  for (const bool padded : {false, true})
    for (const std::uint16_t packet : {std::uint16_t{64}, std::uint16_t{512}}) {
      SCOPED_TRACE(padded ? "alignment bytes instead of a zero-length packet"
                          : "zero-length packets");
      sim::InstrumentConfig config = instrumentConfig();
      config.faults.replies[sim::CommandId::idnQuery] = identity;
      config.faults.usb.padInsteadOfZeroLength = padded;
      sim::UsbDeviceConfig device;
      device.maxPacket = packet;
      UsbInstrument usb(config, device);
      UsbSession s(usb.resource());
      ASSERT_EQ(s.status, VI_SUCCESS);
      std::vector<ViUInt32> counts;
      for (std::size_t k = 1; k <= 2; ++k)
        for (std::size_t n = k * packet - tmc::kHeaderSize - 6;
             n <= k * packet - tmc::kHeaderSize + 6; ++n)
          counts.push_back(static_cast<ViUInt32>(n));
      for (const ViUInt32 count : counts) {
        SCOPED_TRACE("packet " + std::to_string(packet) + ", reads of " + std::to_string(count));
        ASSERT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_SUCCESS);
        std::string reply;
        std::vector<unsigned char> piece(count);
        for (ViStatus st = VI_SUCCESS_MAX_CNT; st == VI_SUCCESS_MAX_CNT;) {
          ViUInt32 got = 0;
          st = viRead(s.vi, piece.data(), count, &got);
          ASSERT_TRUE(st == VI_SUCCESS || st == VI_SUCCESS_MAX_CNT) << st;
          ASSERT_TRUE(got == count || st == VI_SUCCESS) << "a read cut short at " << got;
          reply.append(piece.begin(), piece.begin() + got);
          ASSERT_LE(reply.size(), identity.size() + 1);
        }
        EXPECT_EQ(reply, identity + "\n");
      }
    }
}

// ---- clear, time-outs and the device's faults ---------------------------------------

// viClear drops a reply the instrument still holds, so the next query gets
// its own answer.
TEST(Usbtmc, ClearDropsAQueuedReply) {
  UsbInstrument usb(instrumentConfig());
  UsbSession s(usb.resource());
  ASSERT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(viClear(s.vi), VI_SUCCESS);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0) << "the reply is still queued";
  std::string reply;
  EXPECT_EQ(s.query("*OPC?", &reply), VI_SUCCESS);
  EXPECT_EQ(reply, "1");
}

// Bytes already in the device's Bulk-IN FIFO when the clear comes must be
// read out (CHECK_CLEAR_STATUS says so) before the device is clear.
TEST(Usbtmc, ClearReadsOutTheBulkInFifo) {
  sim::InstrumentConfig config = instrumentConfig();
  config.faults.replies[sim::CommandId::idnQuery] = std::string(3000, 'I');
  sim::UsbDeviceConfig fullSpeed;
  fullSpeed.maxPacket = 64;
  UsbInstrument usb(config, fullSpeed);
  std::vector<std::unique_ptr<wire::usb::Device>> devices;
  ASSERT_EQ(usb.front().openAll(0x1234, 0x5678, &devices), wire::usb::Result::ok);
  ASSERT_EQ(devices.size(), 1u);
  wire::usb::Device& device = *devices[0];
  // A query and a request for its long reply, then a few packets of the
  // response: the rest stays in the FIFO.
  // USBTMC 1.0, 3.2.1.1 and 3.2.1.2: DEV_DEP_MSG_OUT bTag 1, 6 bytes, EOM,
  // with two alignment bytes; REQUEST_DEV_DEP_MSG_IN bTag 2 for 4096.
  const Bytes idn = {1, 1, 0xFE, 0, 6, 0, 0, 0, 0x01, 0, 0, 0, '*', 'I', 'D', 'N', '?', '\n', 0, 0};
  const Bytes request = {2, 2, 0xFD, 0, 0x00, 0x10, 0, 0, 0x00, 0, 0, 0};
  std::size_t done = 0;
  ASSERT_EQ(device.bulkOut(0x01, idn.data(), idn.size(), 1000, &done), wire::usb::Result::ok);
  ASSERT_EQ(device.bulkOut(0x01, request.data(), request.size(), 1000, &done),
            wire::usb::Result::ok);
  std::uint8_t first[256];
  ASSERT_EQ(device.bulkIn(0x82, first, sizeof first, 2000, &done), wire::usb::Result::ok);
  ASSERT_EQ(done, sizeof first);

  const auto interfaces = device.interfaces();
  std::unique_ptr<visa::Transport> transport;
  ASSERT_EQ(
      visa::adoptUsbtmcDevice(std::move(devices[0]), interfaces.back(), false, {}, &transport),
      VI_SUCCESS);
  EXPECT_EQ(transport->clear(2000), VI_SUCCESS);
  const std::string query = "*OPC?\n";
  const visa::ConstBuffer part{reinterpret_cast<const unsigned char*>(query.data()), query.size()};
  std::size_t sent = 0;
  ASSERT_EQ(transport->write(&part, 1, true, 2000, &sent), VI_SUCCESS);
  unsigned char reply[64];
  std::size_t got = 0;
  bool end = false;
  EXPECT_EQ(transport->read(reply, sizeof reply, &got, &end, 2000), VI_SUCCESS);
  EXPECT_EQ(std::string(reply, reply + got), "1\n");
  EXPECT_TRUE(end);
}

// A read that times out leaves a request in flight on the device; the
// abort that follows takes it back, so the next query reads its own reply.
// Once with the reply itself late, once with the device's response late.
TEST(Usbtmc, TimeOutThenAbortKeepsTheDialogueInStep) {
  struct Late {
    const char* name;
    void (*set)(sim::Faults&);
  };
  const Late cases[] = {
      {"reply", [](sim::Faults& f) { f.opcDelay = 1500ms; }},
      {"response",
       [](sim::Faults& f) {
         f.usb.lateResponse = 1;
         f.usb.lateBy = 1500ms;
       }},
  };
  for (const Late& c : cases) {
    SCOPED_TRACE(c.name);
    sim::InstrumentConfig config = instrumentConfig();
    c.set(config.faults);
    UsbInstrument usb(config);
    UsbSession s(usb.resource(), 300);
    std::string reply;
    EXPECT_EQ(s.query("*OPC?", &reply), VI_ERROR_TMO);
    ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TMO_VALUE, 5000), VI_SUCCESS);
    EXPECT_EQ(s.query("*IDN?", &reply), VI_SUCCESS);
    EXPECT_EQ(reply, kIdentity);
    std::this_thread::sleep_for(1500ms);  // past the time the old reply was due
    EXPECT_EQ(s.query("*IDN?", &reply), VI_SUCCESS);
    EXPECT_EQ(reply, kIdentity);
  }
}

// The device stops taking a download (NAKs Bulk-OUT) for longer than the
// time-out: the write times out and its transfer is aborted, so the device
// looks for a header again and takes the next message whole, though the
// hold-off has not ended; a clear then drops the half-read block, and
// nothing of it is stored.
TEST(Usbtmc, DownloadHeldOffPastTheTimeOutIsAborted) {
  sim::InstrumentConfig config = instrumentConfig();
  config.faults.usb.holdOffBulkOut = 1;
  config.faults.usb.holdOffFor = 3s;
  const ScratchDir scratch("usbtmc");
  UsbInstrument usb(config, {}, {}, scratch.path() + "/sim.log");
  UsbSession s(usb.resource(), 300);
  EXPECT_EQ(sendSubImage(s.vi, std::vector<unsigned char>(20000, 0x5A)), VI_ERROR_TMO);
  const char more[] = "*CLS\n";
  ViUInt32 sent = 0;
  EXPECT_EQ(viWrite(s.vi, reinterpret_cast<ViConstBuf>(more), 5, &sent), VI_SUCCESS);
  EXPECT_EQ(viClear(s.vi), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(s.query("*IDN?", &reply), VI_SUCCESS);
  EXPECT_EQ(reply, kIdentity);
  EXPECT_FALSE(usb.instrument().storedImage(sim::App::sub).has_value());
  std::ifstream log(scratch.path() + "/sim.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("abort Bulk-OUT"), std::string::npos);
}

// Every fault of the device: the call it hits fails with a status that says
// what went wrong, and the next query is answered as usual.
TEST(Usbtmc, DeviceFaultsAreStatusesAndTheDialogueGoesOn) {
  struct Fault {
    const char* name;
    void (*set)(sim::UsbFaults&);
    ViStatus status;
  };
  const Fault cases[] = {
      {"wrong bTag", [](sim::UsbFaults& f) { f.wrongTag = 1; }, VI_ERROR_RAW_RD_PROT_VIOL},
      {"short header", [](sim::UsbFaults& f) { f.shortHeader = 1; }, VI_ERROR_RAW_RD_PROT_VIOL},
      {"Bulk-IN stalled", [](sim::UsbFaults& f) { f.stallBulkIn = 1; }, VI_ERROR_OUTP_PROT_VIOL},
      {"Bulk-OUT stalled", [](sim::UsbFaults& f) { f.stallBulkOut = 1; }, VI_ERROR_INP_PROT_VIOL},
  };
  for (const Fault& c : cases) {
    SCOPED_TRACE(c.name);
    sim::InstrumentConfig config = instrumentConfig();
    c.set(config.faults.usb);
    UsbInstrument usb(config);
    UsbSession s(usb.resource());
    std::string reply;
    EXPECT_EQ(s.query("*IDN?", &reply), c.status);
    EXPECT_EQ(s.query("*IDN?", &reply), VI_SUCCESS);
    EXPECT_EQ(reply, kIdentity);
  }
}

// The device leaves the bus in the middle of a download: the write fails
// as a lost connection, so does every later call; nothing is stored, and
// once the device is back a new session finds it.
TEST(Usbtmc, DeviceVanishingMidTransfer) {
  sim::InstrumentConfig config = instrumentConfig();
  config.faults.usb.vanishAfterBytes = 5000;
  config.faults.usb.vanishFor = 300ms;
  UsbInstrument usb(config);
  {
    UsbSession s(usb.resource());
    EXPECT_EQ(sendSubImage(s.vi, std::vector<unsigned char>(20000, 0x5A)), VI_ERROR_CONN_LOST);
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(s.vi, &stb), VI_ERROR_CONN_LOST);
    EXPECT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_ERROR_CONN_LOST);
  }
  ASSERT_TRUE(usb.waitUntilOnTheBus(5s));
  UsbSession again(usb.resource());
  ASSERT_EQ(again.status, VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(again.query("*IDN?", &reply), VI_SUCCESS);
  EXPECT_EQ(reply, kIdentity);
  EXPECT_FALSE(usb.instrument().storedImage(sim::App::sub).has_value());
}

// A restart takes the device off the bus: the session is lost, opens find
// nothing until the instrument is back, and then the new application.
TEST(Usbtmc, RestartTakesTheDeviceOffTheBus) {
  UsbInstrument usb(instrumentConfig());
  UsbSession s(usb.resource());
  ASSERT_EQ(viPrintf(s.vi, ":DIAG:HW:HOST:REB:SUB\n"), VI_SUCCESS);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_ERROR_CONN_LOST);
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(s.rm, usb.resource().c_str(), VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);
  ASSERT_TRUE(usb.waitUntilOnTheBus(5s));
  UsbSession again(usb.resource());
  ASSERT_EQ(again.status, VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(again.query("*IDN?", &reply), VI_SUCCESS);
  EXPECT_EQ(reply, "BENCHLAB,BL-7000,SN000123,SUB 1.3.1");
}

// ---- what a conforming device may do, played by the simulated one -----------------

// A notification already waiting on Interrupt-IN -- a service request, or
// the answer to a poll an earlier program gave up on -- from a device that
// answers READ_STATUS_BYTE with "Interrupt-IN busy" while one waits, and
// from one that queues the new answer behind it: every poll is answered,
// with the byte it asked for.
TEST(Usbtmc, StatusByteWithANotificationWaiting) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 2> waiting;
    bool busy;
  };
  const Case cases[] = {
      {"service request, busy", {tmc::kNotifyServiceRequest, 0x40}, true},
      {"earlier poll's answer, busy", {tmc::kNotifyStatusByte | 0x45, 0x10}, true},
      {"earlier poll's answer, queued behind", {tmc::kNotifyStatusByte | 0x45, 0x10}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::InstrumentConfig config = instrumentConfig();
    config.faults.usb.queuedNotification = c.waiting;
    config.faults.usb.interruptBusy = c.busy;
    UsbInstrument usb(config);
    UsbSession s(usb.resource(), 500);
    ViUInt16 stb = 0xFFFF;
    EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0);
    ASSERT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x10);
  }
}

// A poll whose answer comes after the caller gave up, then a query, then
// another poll: the second poll gives the byte as it is now (MAV set), not
// the stale answer to the first, which is still queued ahead of it. Only
// the bTag tells the two apart.
TEST(Usbtmc, LateStatusByteIsNotTakenForTheNextOne) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "device answers Interrupt-IN busy" : "answers queued");
    sim::InstrumentConfig config = instrumentConfig();
    sim::DelayedReply late;
    late.delay = 300ms;
    config.faults.delayedReplies[sim::CommandId::stbQuery] = late;
    config.faults.usb.interruptBusy = busy;
    UsbInstrument usb(config);
    UsbSession s(usb.resource(), 50);
    ViUInt16 stb = 0xFFFF;
    EXPECT_EQ(viReadSTB(s.vi, &stb), VI_ERROR_TMO);
    ASSERT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
    EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x10) << "the late answer to the first poll";
  }
}

// A clear whose CHECK_CLEAR_STATUS fails: viClear says so, but the Bulk-OUT
// halt the clear set is cleared all the same, so the next query goes through.
TEST(Usbtmc, ClearWhoseCheckFailsLeavesBulkOutUsable) {
  sim::InstrumentConfig config = instrumentConfig();
  config.faults.usb.clearCheckFails = true;
  UsbInstrument usb(config);
  UsbSession s(usb.resource());
  EXPECT_EQ(viClear(s.vi), VI_ERROR_IO);
  std::string reply;
  EXPECT_EQ(s.query("*IDN?", &reply), VI_SUCCESS);
  EXPECT_EQ(reply, kIdentity);
}

// A download cut off by the time-out after its first packet: the write
// reports the bytes the device kept (NBYTES_RXD: the 500 data bytes of the
// first 512-byte packet, of which the command took 36), also when the
// device first answers the abort with TRANSFER_NOT_IN_PROGRESS; and the
// device holds no fragment of the block afterwards, so the next query is a
// query and not more of the image.
TEST(Usbtmc, AbortedDownloadCountsWhatTheDeviceKept) {
  for (const bool notYet : {false, true}) {
    SCOPED_TRACE(notYet ? "abort first refused" : "abort taken at once");
    sim::InstrumentConfig config = instrumentConfig();
    config.faults.usb.holdOffBulkOut = 1;
    config.faults.usb.holdOffFor = 1s;
    config.faults.usb.abortOutNotYet = notYet;
    UsbInstrument usb(config);
    UsbSession s(usb.resource(), 100);
    const std::vector<unsigned char> image(20000, 0x5A);
    ASSERT_EQ(viPrintf(s.vi, ":DIAG:HW:HOST:FW:UPD:SUB #9%09u", 20000u), VI_SUCCESS);
    ViUInt32 accepted = 0;
    EXPECT_EQ(viBufWrite(s.vi, image.data(), static_cast<ViUInt32>(image.size()), &accepted),
              VI_ERROR_TMO);
    EXPECT_EQ(accepted, 500u - 36u);
    ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(s.query("*IDN?", &reply), VI_SUCCESS);
    EXPECT_EQ(reply, kIdentity);
    EXPECT_FALSE(usb.instrument().storedImage(sim::App::sub).has_value());
  }
}

// A read that stops at the termination character, on a device that cannot
// stop there itself, leaves the rest of the response with the transport;
// once a new query has gone, that rest is never handed out as its answer.
TEST(Usbtmc, NewQueryDropsTheRestOfAnEarlierReply) {
  sim::UsbDeviceConfig device;
  device.termChar = false;
  UsbInstrument usb(instrumentConfig(), device);
  UsbSession s(usb.resource());
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TERMCHAR, ','), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  const std::string queries[] = {"*IDN?\n", ":SYST:ERR?\n"};
  const std::string firstFields[] = {"BENCHLAB,", "+0,"};
  for (int i = 0; i < 2; ++i) {
    ViUInt32 count = 0;
    ASSERT_EQ(viWrite(s.vi, reinterpret_cast<ViConstBuf>(queries[i].data()),
                      static_cast<ViUInt32>(queries[i].size()), &count),
              VI_SUCCESS);
    unsigned char buffer[100];
    EXPECT_EQ(viRead(s.vi, buffer, sizeof buffer, &count), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(std::string(buffer, buffer + count), firstFields[i]);
  }
}

// A reply in several responses whose second comes after the time-out: the
// read ends with VI_ERROR_TMO and the bytes of the first, counted.
TEST(Usbtmc, ReadTimingOutPartWayKeepsWhatCame) {
  sim::InstrumentConfig config = instrumentConfig();
  const std::string identity(100, 'I');
  config.faults.replies[sim::CommandId::idnQuery] = identity;
  config.faults.usb.lateResponse = 2;
  config.faults.usb.lateBy = 2s;
  visa::UsbtmcSettings settings;
  settings.maxInTransfer = 48;
  UsbInstrument usb(config, {}, settings);
  UsbSession s(usb.resource(), 300);
  ASSERT_EQ(viPrintf(s.vi, "*IDN?\n"), VI_SUCCESS);
  unsigned char buffer[200];
  ViUInt32 got = 0;
  EXPECT_EQ(viRead(s.vi, buffer, sizeof buffer, &got), VI_ERROR_TMO);
  EXPECT_EQ(std::string(buffer, buffer + got), identity.substr(0, 48));
}

// ---- opening --------------------------------------------------------------------

TEST(Usbtmc, OpenFindsTheDeviceByVendorProductAndSerial) {
  UsbInstrument usb(instrumentConfig());
  const std::pair<const char*, ViStatus> cases[] = {
      {"USB0::0x1234::0x5678::SN000123::INSTR", VI_SUCCESS},
      {"usb::4660::22136::SN000123", VI_SUCCESS},
      {"USB0::0x1234::0x5678::SN000123::0::INSTR", VI_SUCCESS},
      {"USB0::0x1234::0x5678::sn000123::INSTR", VI_ERROR_RSRC_NFOUND},  // serials are exact
      {"USB0::0x1234::0x5679::SN000123::INSTR", VI_ERROR_RSRC_NFOUND},
      {"USB0::0x1234::0x5678::SN000123::1::INSTR", VI_ERROR_RSRC_NFOUND},
      {"USB0::0x1234::0x5678::SN000123::RAW", VI_ERROR_NSUP_OPER},  // a class not served
  };
  for (const auto& [name, status] : cases) {
    SCOPED_TRACE(name);
    UsbSession s(name);
    EXPECT_EQ(s.status, status);
  }
  UsbSession s(usb.resource());
  ViUInt16 id = 0;
  EXPECT_EQ(viGetAttribute(s.vi, VI_ATTR_MANF_ID, &id), VI_SUCCESS);
  EXPECT_EQ(id, 0x1234);
  EXPECT_EQ(viGetAttribute(s.vi, VI_ATTR_MODEL_CODE, &id), VI_SUCCESS);
  EXPECT_EQ(id, 0x5678);
  EXPECT_EQ(viGetAttribute(s.vi, VI_ATTR_USB_PROTOCOL, &id), VI_SUCCESS);
  EXPECT_EQ(id, 1);  // USB488
  char serial[256] = {};
  EXPECT_EQ(viGetAttribute(s.vi, VI_ATTR_USB_SERIAL_NUM, serial), VI_SUCCESS);
  EXPECT_STREQ(serial, "SN000123");
  EXPECT_EQ(viGetAttribute(s.vi, VI_ATTR_TCPIP_ADDR, serial), VI_ERROR_NSUP_ATTR);

  // The interface is claimed for the session: a second one cannot have it,
  // and an exclusive open waits for the process's own lock first.
  ViSession second = VI_NULL;
  EXPECT_EQ(viOpen(s.rm, usb.resource().c_str(), VI_NO_LOCK, 0, &second), VI_ERROR_RSRC_BUSY);
  viClose(s.vi);
  ViSession locked = VI_NULL;
  ASSERT_EQ(viOpen(s.rm, usb.resource().c_str(), VI_EXCLUSIVE_LOCK, 0, &locked), VI_SUCCESS);
  EXPECT_EQ(viOpen(s.rm, usb.resource().c_str(), VI_EXCLUSIVE_LOCK, 50, &second),
            VI_ERROR_RSRC_LOCKED);
}

// viFindRsrc lists the USBTMC devices the bus reports, by the name that
// opens them.
TEST(Usbtmc, FoundOnTheBus) {
  UsbInstrument usb(instrumentConfig());
  ViSession rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char name[VI_FIND_BUFLEN] = {};
  ASSERT_EQ(viFindRsrc(rm, "USB?*INSTR", &list, &count, name), VI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(name, usb.resource());
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm, name, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
}

// The USBTMC interface need not be the first: the first USBTMC one is
// taken, or the one the name gives.
TEST(Usbtmc, InterfaceNumber) {
  sim::UsbDeviceConfig device;
  device.interfaceNumber = 1;
  UsbInstrument usb(instrumentConfig(), device);
  const std::pair<const char*, ViStatus> cases[] = {
      {"", VI_SUCCESS}, {"::1", VI_SUCCESS}, {"::0", VI_ERROR_RSRC_NFOUND}};
  for (const auto& [interface, status] : cases) {
    SCOPED_TRACE(interface);
    UsbSession s(usb.resource(interface));
    ASSERT_EQ(s.status, status);
    if (status != VI_SUCCESS) continue;
    ViUInt16 number = 0;
    EXPECT_EQ(viGetAttribute(s.vi, VI_ATTR_USB_INTFC_NUM, &number), VI_SUCCESS);
    EXPECT_EQ(number, 1);
  }
}

// ---- the class requests on the wire, against a device written from the standard -----

// A USB488 device that answers from scripts and records every request the
// host makes on the control endpoint, CLEAR_FEATURE(ENDPOINT_HALT)
// included, so that tests can hold the host's sequences against the
// standard's numbers.
class ScriptedUsb488 final : public wire::usb::Device {
 public:
  struct Call {
    std::uint8_t type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
    bool operator==(const Call&) const = default;
  };
  // A scripted answer: bytes, or nothing (the request times out).
  using Answer = std::optional<Bytes>;

  static constexpr std::uint8_t kBulkOut = 0x01;
  static constexpr std::uint8_t kBulkIn = 0x82;
  static constexpr std::uint8_t kInterruptIn = 0x83;

  static wire::usb::InterfaceDescriptor interface() {
    wire::usb::InterfaceDescriptor intf;
    intf.interfaceClass = 0xFE;  // USBTMC 1.0, 4.2: class 0xFE, subclass 3,
    intf.subclass = 0x03;        // protocol 1 (USB488 1.0, 4.1)
    intf.protocol = 0x01;
    intf.bulkOut = {kBulkOut, 64};
    intf.bulkIn = {kBulkIn, 64};
    intf.interruptIn = {kInterruptIn, 8};
    return intf;
  }

  // Answers by bRequest, in turn; when a request's run out, `always` if it
  // has one, otherwise a stall (the request refused).
  std::map<std::uint8_t, std::deque<Answer>> answers;
  std::map<std::uint8_t, Bytes> always;
  std::vector<Call> calls;
  // Bulk-IN transfers, in turn (nothing: a time-out); when they have run
  // out, a zero-length packet with `endlessShortPackets`, else a time-out.
  std::deque<Answer> responses;
  bool endlessShortPackets = false;
  // Bytes Bulk-OUT takes before it stops taking more (NAKs).
  std::size_t outRoom = SIZE_MAX;
  std::uint8_t lastRequestTag = 0;  // of the latest REQUEST_DEV_DEP_MSG_IN
  // READ_STATUS_BYTE: the status each answer gives (none left: SUCCESS);
  // on SUCCESS the status byte goes to Interrupt-IN tagged, as USB488 1.0,
  // 3.4.1 has it, behind what is queued there.
  std::deque<std::uint8_t> statusAnswers;
  std::uint8_t statusByte = 0;
  std::deque<Bytes> notifications;
  // How the REQUEST_DEV_DEP_MSG_IN transfers fail, in turn (none left: they go).
  std::deque<wire::usb::Result> requestFailures;
  // What CLEAR_FEATURE(ENDPOINT_HALT) gives.
  wire::usb::Result haltResult = wire::usb::Result::ok;

  std::uint16_t vendorId() const override { return 0x1234; }
  std::uint16_t productId() const override { return 0x5678; }
  wire::usb::Result serialNumber(std::string* out) override {
    *out = "SCRIPTED";
    return wire::usb::Result::ok;
  }
  std::vector<wire::usb::InterfaceDescriptor> interfaces() override { return {interface()}; }
  wire::usb::Result claim(std::uint8_t) override { return wire::usb::Result::ok; }

  wire::usb::Result bulkOut(std::uint8_t, const std::uint8_t* data, std::size_t size, std::uint32_t,
                            std::size_t* done) override {
    // USBTMC 1.0, 3.2.1.2: MsgID 2 is REQUEST_DEV_DEP_MSG_IN, bTag in byte 1.
    if (size >= 12 && data[0] == 2 && outTaken_ == 0) {
      lastRequestTag = data[1];
      if (!requestFailures.empty()) {
        const wire::usb::Result failure = requestFailures.front();
        requestFailures.pop_front();
        *done = 0;
        return failure;
      }
    }
    *done = std::min(size, outRoom - std::min(outRoom, outTaken_));
    outTaken_ += *done;
    if (*done < size) return wire::usb::Result::timeout;
    outTaken_ = 0;  // each piece here is one whole transfer, or the start of one
    return wire::usb::Result::ok;
  }
  wire::usb::Result bulkIn(std::uint8_t, std::uint8_t* data, std::size_t capacity, std::uint32_t,
                           std::size_t* done) override {
    *done = 0;
    if (responses.empty())
      return endlessShortPackets ? wire::usb::Result::ok : wire::usb::Result::timeout;
    const Answer next = responses.front();
    responses.pop_front();
    if (!next) return wire::usb::Result::timeout;
    *done = std::min(capacity, next->size());
    if (*done) std::memcpy(data, next->data(), *done);
    return wire::usb::Result::ok;
  }
  wire::usb::Result interruptIn(std::uint8_t, std::uint8_t* data, std::size_t capacity,
                                std::uint32_t, std::size_t* done) override {
    *done = 0;
    if (notifications.empty()) return wire::usb::Result::timeout;
    *done = std::min(capacity, notifications.front().size());
    if (*done) std::memcpy(data, notifications.front().data(), *done);
    notifications.pop_front();
    return wire::usb::Result::ok;
  }
  wire::usb::Result controlIn(const wire::usb::ControlSetup& setup, std::uint8_t* data,
                              std::uint32_t, std::size_t* done) override {
    *done = 0;
    calls.push_back({setup.requestType, setup.request, setup.value, setup.index, setup.length});
    Answer answer;
    if (setup.request == tmc::kReadStatusByte && setup.requestType == tmc::kToInterface) {
      answer = readStatusByte(static_cast<std::uint8_t>(setup.value));
    } else if (auto& queue = answers[setup.request]; !queue.empty()) {
      answer = queue.front();
      queue.pop_front();
    } else if (always.count(setup.request)) {
      answer = always[setup.request];
    } else {
      return wire::usb::Result::stall;
    }
    if (!answer) return wire::usb::Result::timeout;
    *done = std::min<std::size_t>(setup.length, answer->size());
    std::memcpy(data, answer->data(), *done);
    return wire::usb::Result::ok;
  }
  wire::usb::Result clearHalt(std::uint8_t endpoint) override {
    calls.push_back({tmc::kStandardToEndpoint, tmc::kClearFeature, 0, endpoint, 0});
    return haltResult;
  }
  void cancel() override {}

 private:
  // USB488 1.0, 4.3.1, Table 12: USBTMC_status, bTag, and the status byte
  // (0 when it goes to Interrupt-IN).
  Answer readStatusByte(std::uint8_t tag) {
    std::uint8_t status = tmc::kSuccess;
    if (!statusAnswers.empty()) {
      status = statusAnswers.front();
      statusAnswers.pop_front();
    }
    if (status == tmc::kSuccess)
      notifications.push_back(
          {static_cast<std::uint8_t>(tmc::kNotifyStatusByte | tag), statusByte});
    return Bytes{status, tag, 0x00};
  }

  std::size_t outTaken_ = 0;
};

using Call = ScriptedUsb488::Call;

// The transport on a scripted device; the device stays the test's to script.
struct OnScripted {
  explicit OnScripted(visa::UsbtmcSettings settings = {}) {
    auto owned = std::make_unique<ScriptedUsb488>();
    device = owned.get();
    setUp(std::move(owned), settings);
  }
  void setUp(std::unique_ptr<ScriptedUsb488> owned, visa::UsbtmcSettings settings) {
    EXPECT_EQ(visa::adoptUsbtmcDevice(std::move(owned), ScriptedUsb488::interface(), false,
                                      settings, &transport),
              VI_SUCCESS);
    device->calls.clear();  // those of the open
  }
  ViStatus write(const std::string& text, std::size_t* sent) {
    const visa::ConstBuffer part{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
    return transport->write(&part, 1, true, 100, sent);
  }

  ScriptedUsb488* device = nullptr;
  std::unique_ptr<visa::Transport> transport;
};

// USBTMC 1.0, 4.2.1.6 and 4.2.1.7: INITIATE_CLEAR, CHECK_CLEAR_STATUS until
// not PENDING (reading Bulk-IN while bmClear D0 says data is queued), then
// CLEAR_FEATURE(ENDPOINT_HALT) on Bulk-OUT -- the last also when the check
// fails or never answers, since the device has begun its clear and halted
// the endpoint. A halt that cannot be cleared fails the clear; a clear the
// device will not begin is nothing to clean up after.
TEST(UsbtmcRequests, DeviceClear) {
  const Call initiate{tmc::kToInterface, tmc::kInitiateClear, 0, 0, 1};
  const Call check{tmc::kToInterface, tmc::kCheckClearStatus, 0, 0, 2};
  const Call clearHalt{tmc::kStandardToEndpoint, tmc::kClearFeature, 0, ScriptedUsb488::kBulkOut,
                       0};
  struct Case {
    const char* name;
    std::deque<ScriptedUsb488::Answer> checks;
    ViStatus status;
    std::vector<Call> calls;
    wire::usb::Result halt = wire::usb::Result::ok;
    ScriptedUsb488::Answer initiated = Bytes{tmc::kSuccess};
  };
  const Case cases[] = {
      {"done at once", {Bytes{tmc::kSuccess, 0}}, VI_SUCCESS, {initiate, check, clearHalt}},
      {"pending, then done",
       {Bytes{tmc::kPending, 0}, Bytes{tmc::kSuccess, 0}},
       VI_SUCCESS,
       {initiate, check, check, clearHalt}},
      {"pending with Bulk-IN data, then done",
       {Bytes{tmc::kPending, 0x01}, Bytes{tmc::kSuccess, 0}},
       VI_SUCCESS,
       {initiate, check, check, clearHalt}},
      {"check fails", {Bytes{tmc::kFailed, 0}}, VI_ERROR_IO, {initiate, check, clearHalt}},
      {"check never answered", {std::nullopt}, VI_ERROR_TMO, {initiate, check, clearHalt}},
      {"halt not cleared",
       {Bytes{tmc::kSuccess, 0}},
       VI_ERROR_IO,
       {initiate, check, clearHalt},
       wire::usb::Result::io},
      {"device gone at the halt",
       {Bytes{tmc::kSuccess, 0}},
       VI_ERROR_CONN_LOST,
       {initiate, check, clearHalt},
       wire::usb::Result::noDevice},
      {"clear refused", {}, VI_ERROR_IO, {initiate}, wire::usb::Result::ok, Bytes{tmc::kFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnScripted on;
    on.device->answers[tmc::kInitiateClear] = {c.initiated};
    on.device->answers[tmc::kCheckClearStatus] = c.checks;
    on.device->responses = {Bytes{}};  // a short packet, for a drain
    on.device->haltResult = c.halt;
    EXPECT_EQ(on.transport->clear(100), c.status);
    EXPECT_EQ(on.device->calls, c.calls);
    const bool dataQueued =
        !c.checks.empty() && c.checks.front() && c.checks.front()->at(1) == 0x01;
    EXPECT_EQ(on.device->responses.empty(), dataQueued)
        << "Bulk-IN read when, and only when, data was queued";
  }
}

// A response that never comes: USBTMC 1.0, 4.2.1.4 and 4.2.1.5 --
// INITIATE_ABORT_BULK_IN with the request's bTag, Bulk-IN read to a short
// packet, CHECK_ABORT_BULK_IN_STATUS until not PENDING (reading Bulk-IN
// again while bmAbortBulkIn D0 says data is queued, else asking again
// after a pause). An abort the device refuses, or a check it fails, ends
// the clean-up there.
TEST(UsbtmcRequests, ReadTimingOutAbortsItsRequest) {
  const Bytes pendingWithData{tmc::kPending, 0x01, 0, 0, 0, 0, 0, 0};
  const Bytes pendingNoData{tmc::kPending, 0x00, 0, 0, 0, 0, 0, 0};
  const Bytes done{tmc::kSuccess, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    ScriptedUsb488::Answer initiated;
    std::deque<ScriptedUsb488::Answer> checks;
    std::deque<ScriptedUsb488::Answer> drained;  // Bulk-IN after the lost response
    std::size_t checkCalls;
  };
  const Case cases[] = {
      {"check done at once", Bytes{tmc::kSuccess, 0}, {done}, {Bytes{}}, 1},
      {"pending once, data queued",
       Bytes{tmc::kSuccess, 0},
       {pendingWithData, done},
       {Bytes{}, Bytes{}},
       2},
      {"pending twice, nothing queued",
       Bytes{tmc::kSuccess, 0},
       {pendingNoData, pendingNoData, done},
       {Bytes{}},
       3},
      // A drain that reads a whole buffer goes on to the short packet.
      {"a full transfer before the short packet",
       Bytes{tmc::kSuccess, 0},
       {done},
       {Bytes(16384, 0xAA), Bytes{}},
       1},
      {"pending, then the check fails",
       Bytes{tmc::kSuccess, 0},
       {pendingNoData, Bytes{tmc::kFailed, 0}},
       {Bytes{}},
       2},
      {"abort refused", Bytes{tmc::kFailed, 0}, {}, {}, 0},
      {"nothing in flight", Bytes{tmc::kTransferNotInProgress, 0}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnScripted on;
    ScriptedUsb488& device = *on.device;
    device.responses = {std::nullopt};  // no response
    device.responses.insert(device.responses.end(), c.drained.begin(), c.drained.end());
    device.answers[tmc::kInitiateAbortBulkIn] = {c.initiated};
    device.answers[tmc::kCheckAbortBulkInStatus] = c.checks;
    unsigned char data[16];
    std::size_t got = 0;
    bool end = false;
    EXPECT_EQ(on.transport->read(data, sizeof data, &got, &end, 50), VI_ERROR_TMO);
    const Call checkCall{tmc::kToEndpoint, tmc::kCheckAbortBulkInStatus, 0, ScriptedUsb488::kBulkIn,
                         8};
    std::vector<Call> expected = {{tmc::kToEndpoint, tmc::kInitiateAbortBulkIn,
                                   device.lastRequestTag, ScriptedUsb488::kBulkIn, 2}};
    expected.insert(expected.end(), c.checkCalls, checkCall);
    EXPECT_EQ(device.calls, expected);
    EXPECT_TRUE(device.responses.empty()) << "Bulk-IN not drained as far as the device had data";
  }
}

// REQUEST_DEV_DEP_MSG_IN itself failing on Bulk-OUT: a time-out or a
// halted endpoint is aborted with the request's bTag (USBTMC 1.0, 4.2.1.2
// and 4.2.1.3) and the halt cleared; a device that is gone, or a transfer
// that failed otherwise, has nothing to abort.
TEST(UsbtmcRequests, ResponseRequestFails) {
  struct Case {
    const char* name;
    wire::usb::Result failure;
    ViStatus status;
    bool aborted;
  };
  const Case cases[] = {
      {"time-out", wire::usb::Result::timeout, VI_ERROR_TMO, true},
      {"halted", wire::usb::Result::stall, VI_ERROR_INP_PROT_VIOL, true},
      {"device gone", wire::usb::Result::noDevice, VI_ERROR_CONN_LOST, false},
      {"transfer error", wire::usb::Result::io, VI_ERROR_IO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnScripted on;
    ScriptedUsb488& device = *on.device;
    device.requestFailures = {c.failure};
    device.answers[tmc::kInitiateAbortBulkOut] = {Bytes{tmc::kSuccess, 0}};
    device.answers[tmc::kCheckAbortBulkOutStatus] = {Bytes{tmc::kSuccess, 0, 0, 0, 0, 0, 0, 0}};
    unsigned char data[16];
    std::size_t got = 0;
    bool end = false;
    EXPECT_EQ(on.transport->read(data, sizeof data, &got, &end, 50), c.status);
    EXPECT_EQ(got, 0u);
    std::vector<Call> expected;
    if (c.aborted) {
      expected = {{tmc::kToEndpoint, tmc::kInitiateAbortBulkOut, device.lastRequestTag,
                   ScriptedUsb488::kBulkOut, 2},
                  {tmc::kToEndpoint, tmc::kCheckAbortBulkOutStatus, 0, ScriptedUsb488::kBulkOut, 8},
                  {tmc::kStandardToEndpoint, tmc::kClearFeature, 0, ScriptedUsb488::kBulkOut, 0}};
    }
    EXPECT_EQ(device.calls, expected);
  }
}

// A device that answers CHECK_ABORT_BULK_IN_STATUS with PENDING and queued
// data for ever, and always has a short packet to read: the read still
// ends, within the clean-up's 2 s bound.
TEST(UsbtmcRequests, EndlessPendingAbortEndsAtItsBound) {
  OnScripted on;
  on.device->responses = {std::nullopt};
  on.device->endlessShortPackets = true;
  on.device->answers[tmc::kInitiateAbortBulkIn] = {Bytes{tmc::kSuccess, 0}};
  on.device->always[tmc::kCheckAbortBulkInStatus] = {tmc::kPending, 0x01, 0, 0, 0, 0, 0, 0};
  unsigned char data[16];
  std::size_t got = 0;
  bool end = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(on.transport->read(data, sizeof data, &got, &end, 20), VI_ERROR_TMO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A write cut off after its first packet: USBTMC 1.0, 4.2.1.2 and 4.2.1.3
// -- INITIATE_ABORT_BULK_OUT with the transfer's bTag (asked again after
// TRANSFER_NOT_IN_PROGRESS, which says the device has not reached the
// transfer yet), CHECK_ABORT_BULK_OUT_STATUS, whose NBYTES_RXD (bytes 4-7,
// little-endian) is what the write reports as sent, and the Bulk-OUT halt
// cleared. When the device kept some of the message it is then cleared,
// so that it holds no fragment for the next message to be appended to.
TEST(UsbtmcRequests, AbortedWriteReportsWhatTheDeviceKept) {
  using Answer = ScriptedUsb488::Answer;
  const Answer success{Bytes{tmc::kSuccess, 0}};
  auto kept = [](std::uint8_t n) { return Answer{Bytes{tmc::kSuccess, 0, 0, 0, n, 0, 0, 0}}; };
  const Answer pending{Bytes{tmc::kPending, 0, 0, 0, 0, 0, 0, 0}};
  struct Case {
    const char* name;
    std::deque<Answer> initiates;  // INITIATE_ABORT_BULK_OUT's answers (none left: refused)
    std::deque<Answer> checks;     // CHECK_ABORT_BULK_OUT_STATUS's
    std::size_t sent;
    std::size_t initiateCalls, checkCalls;
    bool halt, cleared;
  };
  const Case cases[] = {
      {"kept the first packet's data", {success}, {kept(52)}, 52, 1, 1, true, true},
      {"asked again, then kept 40",
       {Answer{Bytes{tmc::kTransferNotInProgress, 0}}, success},
       {kept(40)},
       40,
       2,
       1,
       true,
       true},
      {"kept nothing", {success}, {kept(0)}, 0, 1, 1, true, false},
      {"pending, then kept 30", {success}, {pending, kept(30)}, 30, 1, 2, true, true},
      // Without NBYTES_RXD, what the bus carried is what was sent (two
      // pieces of 64 bytes, one header), and the device may hold it.
      {"abort refused", {}, {}, 116, 1, 0, false, true},
      {"check never answered", {success}, {std::nullopt}, 116, 1, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnScripted on;
    ScriptedUsb488& device = *on.device;
    device.outRoom = 64;
    device.answers[tmc::kInitiateAbortBulkOut] = c.initiates;
    device.answers[tmc::kCheckAbortBulkOutStatus] = c.checks;
    device.answers[tmc::kInitiateClear] = {Bytes{tmc::kSuccess}};
    device.answers[tmc::kCheckClearStatus] = {Bytes{tmc::kSuccess, 0}};
    std::size_t sent = 0;
    EXPECT_EQ(on.write(std::string(1000, 'x'), &sent), VI_ERROR_TMO);
    EXPECT_EQ(sent, c.sent);
    // The first DEV_DEP_MSG_OUT's bTag is 1 (USBTMC 1.0, 3.2, Table 1: 1-255).
    const Call initiate{tmc::kToEndpoint, tmc::kInitiateAbortBulkOut, 1, ScriptedUsb488::kBulkOut,
                        2};
    const Call check{tmc::kToEndpoint, tmc::kCheckAbortBulkOutStatus, 0, ScriptedUsb488::kBulkOut,
                     8};
    const Call clearHalt{tmc::kStandardToEndpoint, tmc::kClearFeature, 0, ScriptedUsb488::kBulkOut,
                         0};
    std::vector<Call> expected(c.initiateCalls, initiate);
    expected.insert(expected.end(), c.checkCalls, check);
    if (c.halt) expected.push_back(clearHalt);
    if (c.cleared) {
      expected.push_back({tmc::kToInterface, tmc::kInitiateClear, 0, 0, 1});
      expected.push_back({tmc::kToInterface, tmc::kCheckClearStatus, 0, 0, 2});
      expected.push_back(clearHalt);
    }
    EXPECT_EQ(device.calls, expected);
  }
}

// USB488 1.0, 4.3.1: READ_STATUS_BYTE answered "Interrupt-IN busy" (0x20)
// while a notification waits there: the host reads it off and asks again
// with a new bTag; the status byte is the notification tagged with that
// bTag, and any other (a service request, an old answer) is passed over.
TEST(UsbtmcRequests, StatusByteAfterInterruptInBusy) {
  struct Case {
    const char* name;
    Bytes waiting;
    std::deque<std::uint8_t> statuses;
  };
  const Case cases[] = {
      {"busy with a service request", {tmc::kNotifyServiceRequest, 0x40}, {tmc::kInterruptInBusy}},
      {"busy with an old answer", {tmc::kNotifyStatusByte | 0x40, 0x00}, {tmc::kInterruptInBusy}},
      {"busy twice",
       {tmc::kNotifyServiceRequest, 0x40},
       {tmc::kInterruptInBusy, tmc::kInterruptInBusy}},
      {"an old answer queued ahead", {tmc::kNotifyStatusByte | 0x40, 0x00}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnScripted on;
    ScriptedUsb488& device = *on.device;
    device.statusByte = 0x10;
    device.notifications = {c.waiting, c.waiting};
    device.statusAnswers = c.statuses;
    ViUInt16 stb = 0xFFFF;
    EXPECT_EQ(on.transport->readStb(&stb, 100), VI_SUCCESS);
    EXPECT_EQ(stb, 0x10);
    const std::size_t polls = c.statuses.size() + 1;
    ASSERT_EQ(device.calls.size(), polls);
    for (std::size_t i = 0; i < polls; ++i) {
      EXPECT_EQ(device.calls[i].type, tmc::kToInterface);
      EXPECT_EQ(device.calls[i].request, tmc::kReadStatusByte);
      EXPECT_EQ(device.calls[i].length, 3);
      if (i > 0) {
        EXPECT_NE(device.calls[i].value, device.calls[i - 1].value) << "bTag reused";
      }
    }
  }
}

// USB488 1.0, 4.3.2: a device whose capabilities (byte 14, D1) say it takes
// REN_CONTROL gets it at open with wValue 1 (REN asserted), and at close
// with wValue 0 (REN released: back to local); one that does not, gets
// nothing.
TEST(UsbtmcRequests, RemoteEnabledAtOpen) {
  for (const std::uint8_t interfaceCaps : {std::uint8_t{0x06}, std::uint8_t{0x04}}) {
    SCOPED_TRACE(interfaceCaps);
    auto owned = std::make_unique<ScriptedUsb488>();
    ScriptedUsb488& device = *owned;
    // USBTMC 1.0, 4.2.1.8, Table 37; USB488 1.0, 4.2.2, Table 8.
    device.answers[tmc::kGetCapabilities] = {
        Bytes{tmc::kSuccess, 0,    0x00,          0x01, 0, 0x01, 0, 0, 0, 0, 0, 0,
              0x00,          0x01, interfaceCaps, 0x0F, 0, 0,    0, 0, 0, 0, 0, 0}};
    device.always[tmc::kRenControl] = {tmc::kSuccess};
    std::unique_ptr<visa::Transport> transport;
    ASSERT_EQ(visa::adoptUsbtmcDevice(std::move(owned), ScriptedUsb488::interface(), false, {},
                                      &transport),
              VI_SUCCESS);
    std::vector<Call> expected = {{tmc::kToInterface, tmc::kGetCapabilities, 0, 0, 0x18}};
    if (interfaceCaps & 0x02) expected.push_back({tmc::kToInterface, tmc::kRenControl, 1, 0, 1});
    EXPECT_EQ(device.calls, expected);
    EXPECT_EQ(transport->close(), VI_SUCCESS);
    if (interfaceCaps & 0x02) expected.push_back({tmc::kToInterface, tmc::kRenControl, 0, 0, 1});
    EXPECT_EQ(device.calls, expected);
  }
}

// ---- writes without copies ----------------------------------------------------------

// Records where the bytes of each bulk-out piece lay.
class RecordingDevice final : public wire::usb::Device {
 public:
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
  };
  explicit RecordingDevice(std::vector<Piece>* pieces) : pieces_(pieces) {}
  std::uint16_t vendorId() const override { return 0; }
  std::uint16_t productId() const override { return 0; }
  wire::usb::Result serialNumber(std::string*) override { return wire::usb::Result::ok; }
  std::vector<wire::usb::InterfaceDescriptor> interfaces() override { return {}; }
  wire::usb::Result claim(std::uint8_t) override { return wire::usb::Result::ok; }
  wire::usb::Result bulkOut(std::uint8_t, const std::uint8_t* data, std::size_t size, std::uint32_t,
                            std::size_t* done) override {
    pieces_->push_back({data, size});
    *done = size;
    return wire::usb::Result::ok;
  }
  wire::usb::Result bulkIn(std::uint8_t, std::uint8_t*, std::size_t, std::uint32_t,
                           std::size_t*) override {
    return wire::usb::Result::timeout;
  }
  wire::usb::Result interruptIn(std::uint8_t, std::uint8_t*, std::size_t, std::uint32_t,
                                std::size_t*) override {
    return wire::usb::Result::timeout;
  }
  wire::usb::Result controlIn(const wire::usb::ControlSetup&, std::uint8_t*, std::uint32_t,
                              std::size_t*) override {
    return wire::usb::Result::timeout;
  }
  wire::usb::Result clearHalt(std::uint8_t) override { return wire::usb::Result::ok; }
  void cancel() override {}

 private:
  std::vector<Piece>* pieces_;
};

// A firmware image behind a few pending bytes, as viBufWrite hands it on:
// all but at most two packets per transfer go out from the image's own
// memory, and every piece of a transfer but its last is whole packets.
TEST(Usbtmc, ImageGoesOutFromWhereItLies) {
  std::vector<RecordingDevice::Piece> pieces;
  wire::usb::InterfaceDescriptor intf;
  intf.bulkOut = {0x01, 512};
  intf.bulkIn = {0x82, 512};
  visa::UsbtmcSettings settings;
  settings.maxOutTransfer = 100000;
  std::unique_ptr<visa::Transport> transport;
  ASSERT_EQ(visa::adoptUsbtmcDevice(std::make_unique<RecordingDevice>(&pieces), intf, false,
                                    settings, &transport),
            VI_SUCCESS);
  const std::string pending = ":DIAG:HW:HOST:FW:UPD:MAIN #9000350001";
  const std::vector<unsigned char> image(350000, 0xA5);
  const visa::ConstBuffer parts[] = {
      {reinterpret_cast<const unsigned char*>(pending.data()), pending.size()},
      {image.data(), image.size()}};
  std::size_t sent = 0;
  ASSERT_EQ(transport->write(parts, 2, false, 2000, &sent), VI_SUCCESS);
  EXPECT_EQ(sent, pending.size() + image.size());

  const std::size_t transfers = (sent + settings.maxOutTransfer - 1) / settings.maxOutTransfer;
  std::size_t fromImage = 0;
  std::size_t total = 0;
  for (const auto& piece : pieces) {
    const bool inImage =
        piece.data >= image.data() && piece.data + piece.size <= image.data() + image.size();
    if (inImage) {
      fromImage += piece.size;
      EXPECT_EQ(piece.size % 512, 0u) << "a piece from the image that is not whole packets";
    }
    total += piece.size;
  }
  EXPECT_EQ(total, sent + transfers * tmc::kHeaderSize + (4 - sent % 4) % 4);
  EXPECT_GE(fromImage, image.size() - transfers * 2 * 512) << "the image was copied";
}

// ---- libusb -----------------------------------------------------------------------

// The real bus: enumeration runs and, on a machine without the instrument
// (or without USB at all), finds nothing.
TEST(Usbtmc, LibusbEnumerationFindsNoSuchDevice) {
  std::vector<std::unique_ptr<wire::usb::Device>> devices;
  EXPECT_EQ(visa::libusbBus().openAll(0xFFFF, 0xFFFE, &devices), wire::usb::Result::ok);
  EXPECT_TRUE(devices.empty());
  UsbSession s("USB0::0xFFFF::0xFFFE::NO-SUCH-SERIAL::INSTR");
  EXPECT_EQ(s.status, VI_ERROR_RSRC_NFOUND);
}

}  // namespace
}  // namespace benchfw::test
