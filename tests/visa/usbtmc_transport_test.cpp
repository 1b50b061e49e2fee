// Our USBTMC transport against the simulated USB488 instrument (sim/usb/),
// through the VISA API: messages and replies across packet and transfer
// boundaries, the termination character, the status byte on the control
// endpoint and on Interrupt-IN, device clear, time-outs and every fault of
// the simulated device, opening by name, restarts and viClose from
// another thread. Last, libusb's own enumeration, which finds no device on
// a machine without USB.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "usb_bus.h"
#include "usb_instrument.h"
#include "visa.h"
#include "wire/usbtmc.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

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
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<unsigned char>(i % 3 ? i * 7 : '\n');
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
// packet: the pieces put together are the reply, END on its last byte
// only, and no zero-length packet is left over to end the next read early.
TEST(Usbtmc, ResponsesEndingOnAPacketBoundary) {
  const std::string identity(700, 'I');
  for (const std::uint16_t packet : {std::uint16_t{64}, std::uint16_t{512}}) {
    sim::InstrumentConfig config = instrumentConfig();
    config.faults.replies[sim::CommandId::idnQuery] = identity;
    sim::UsbDeviceConfig device;
    device.maxPacket = packet;
    UsbInstrument usb(config, device);
    UsbSession s(usb.resource());
    ASSERT_EQ(s.status, VI_SUCCESS);
    std::vector<ViUInt32> counts;
    for (std::size_t k = 1; k <= 2; ++k)
      for (std::size_t n = k * packet - usbtmc::kHeaderSize - 6;
           n <= k * packet - usbtmc::kHeaderSize + 6; ++n)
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
  std::vector<std::unique_ptr<usb::Device>> devices;
  ASSERT_EQ(usb.front().openAll(0x1234, 0x5678, &devices), usb::Result::ok);
  ASSERT_EQ(devices.size(), 1u);
  usb::Device& device = *devices[0];
  // A query and a request for its long reply, then a few packets of the
  // response: the rest stays in the FIFO.
  std::uint8_t transfer[64] = {};
  usbtmc::putDevDepMsgOut(transfer, 1, 6, true);
  std::memcpy(transfer + 12, "*IDN?\n", 6);
  std::size_t done = 0;
  ASSERT_EQ(device.bulkOut(0x01, transfer, 20, 1000, &done), usb::Result::ok);
  usbtmc::putRequestDevDepMsgIn(transfer, 2, 4096, false, 0);
  ASSERT_EQ(device.bulkOut(0x01, transfer, 12, 1000, &done), usb::Result::ok);
  std::uint8_t first[256];
  ASSERT_EQ(device.bulkIn(0x82, first, sizeof first, 2000, &done), usb::Result::ok);
  ASSERT_EQ(done, sizeof first);

  const auto interfaces = device.interfaces();
  std::unique_ptr<visa::Transport> transport;
  ASSERT_EQ(visa::adoptUsbtmcDevice(std::move(devices[0]), interfaces.back(), false, {}, &transport),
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
      {"response", [](sim::Faults& f) {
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

// viClose from another thread cuts off a read that waits without bound.
TEST(Usbtmc, CloseCutsOffAWaitingRead) {
  sim::InstrumentConfig config = instrumentConfig();
  config.faults.opcNever = true;
  UsbInstrument usb(config);
  UsbSession s(usb.resource(), VI_TMO_INFINITE);
  ASSERT_EQ(viPrintf(s.vi, "*OPC?\n"), VI_SUCCESS);
  auto read = std::async(std::launch::async, [&] {
    char text[16];
    return viScanf(s.vi, "%15t", text);
  });
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(viClose(s.vi), VI_SUCCESS);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get(), VI_ERROR_ABORT);
}

// ---- writes without copies ----------------------------------------------------------

// Records where the bytes of each bulk-out piece lay.
class RecordingDevice final : public usb::Device {
 public:
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
  };
  explicit RecordingDevice(std::vector<Piece>* pieces) : pieces_(pieces) {}
  std::uint16_t vendorId() const override { return 0; }
  std::uint16_t productId() const override { return 0; }
  usb::Result serialNumber(std::string*) override { return usb::Result::ok; }
  std::vector<usb::InterfaceDescriptor> interfaces() override { return {}; }
  usb::Result claim(std::uint8_t) override { return usb::Result::ok; }
  usb::Result bulkOut(std::uint8_t, const std::uint8_t* data, std::size_t size, std::uint32_t,
                      std::size_t* done) override {
    pieces_->push_back({data, size});
    *done = size;
    return usb::Result::ok;
  }
  usb::Result bulkIn(std::uint8_t, std::uint8_t*, std::size_t, std::uint32_t, std::size_t*) override {
    return usb::Result::timeout;
  }
  usb::Result interruptIn(std::uint8_t, std::uint8_t*, std::size_t, std::uint32_t,
                          std::size_t*) override {
    return usb::Result::timeout;
  }
  usb::Result controlIn(const usb::ControlSetup&, std::uint8_t*, std::uint32_t, std::size_t*) override {
    return usb::Result::timeout;
  }
  usb::Result clearHalt(std::uint8_t) override { return usb::Result::ok; }
  void cancel() override {}

 private:
  std::vector<Piece>* pieces_;
};

// A firmware image behind a few pending bytes, as viBufWrite hands it on:
// all but at most two packets per transfer go out from the image's own
// memory, and every piece of a transfer but its last is whole packets.
TEST(Usbtmc, ImageGoesOutFromWhereItLies) {
  std::vector<RecordingDevice::Piece> pieces;
  usb::InterfaceDescriptor intf;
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
    const bool inImage = piece.data >= image.data() && piece.data + piece.size <= image.data() + image.size();
    if (inImage) {
      fromImage += piece.size;
      EXPECT_EQ(piece.size % 512, 0u) << "a piece from the image that is not whole packets";
    }
    total += piece.size;
  }
  EXPECT_EQ(total, sent + transfers * usbtmc::kHeaderSize + (4 - sent % 4) % 4);
  EXPECT_GE(fromImage, image.size() - transfers * 2 * 512) << "the image was copied";
}

// ---- libusb -----------------------------------------------------------------------

// The real bus: enumeration runs and, on a machine without the instrument
// (or without USB at all), finds nothing.
TEST(Usbtmc, LibusbEnumerationFindsNoSuchDevice) {
  std::vector<std::unique_ptr<usb::Device>> devices;
  EXPECT_EQ(visa::libusbBus().openAll(0xFFFF, 0xFFFE, &devices), usb::Result::ok);
  EXPECT_TRUE(devices.empty());
  UsbSession s("USB0::0xFFFF::0xFFFE::NO-SUCH-SERIAL::INSTR");
  EXPECT_EQ(s.status, VI_ERROR_RSRC_NFOUND);
}

}  // namespace
}  // namespace benchfw::test
