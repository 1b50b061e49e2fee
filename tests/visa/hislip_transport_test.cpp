// Our HiSLIP client against the simulator's HiSLIP service in this process
// (the real instrument core, both channels over loopback), and against a
// scripted instrument where a fault must be exact: an Error, a FatalError,
// a response with another message ID, a malformed or truncated header.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hislip_frame.h"
#include "loopback_server.h"
#include "refusing_port.h"
#include "scratch_dir.h"
#include "sim/core/dialogue_log.h"
#include "sim/core/instrument.h"
#include "sim/fronts/hislip/hislip_server.h"
#include "visa.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

// ---- against the simulated instrument ------------------------------------------

class Hislip : public ::testing::Test {
 protected:
  void start(sim::Faults faults = {}, std::uint64_t maxMessage = 1u << 20) {
    std::string error;
    ASSERT_TRUE(log_.open(scratch_.path() + "/sim.log", &error)) << error;
    sim::InstrumentConfig config;
    config.acceptAnyImage = true;
    config.restartTime = 300ms;
    config.faults = std::move(faults);
    instrument_ = std::make_unique<sim::Instrument>(config, log_);
    sim::HislipOptions options = options_;
    options.port = 0;
    options.maxMessage = maxMessage;
    server_ = std::make_unique<sim::HislipServer>(*instrument_, options);
    ASSERT_TRUE(server_->bind("127.0.0.1", &error)) << error;
    server_->onListening([this] { listening_.raise(); });
    instrument_->addFront(server_.get());
    server_->start();
    instrument_->start();
    ASSERT_TRUE(listening_.wait(5s));
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
  }
  void TearDown() override {
    if (rm_ != VI_NULL) viClose(rm_);
    if (instrument_) {
      instrument_->stop();
      instrument_->removeFront(server_.get());
      server_->stop();
    }
  }
  std::string resource(const std::string& host = "127.0.0.1",
                       const std::string& device = "hislip0") const {
    return "TCPIP0::" + host + "::" + device + "," + std::to_string(server_->port()) + "::INSTR";
  }
  ViStatus open(ViSession* vi, ViAccessMode mode = VI_NO_LOCK, const std::string& name = {},
                ViUInt32 openTimeout = 0) {
    const ViStatus st =
        viOpen(rm_, (name.empty() ? resource() : name).c_str(), mode, openTimeout, vi);
    if (st == VI_SUCCESS) viSetAttribute(*vi, VI_ATTR_TMO_VALUE, 2000);
    return st;
  }
  // The simulator's log lines that contain `piece`, in order.
  std::vector<std::string> logLines(const std::string& piece) const {
    std::ifstream in(scratch_.path() + "/sim.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.find(piece) != std::string::npos)
        lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    return lines;
  }

  sim::HislipOptions options_;  // the service's settings (port and size aside)
  ScratchDir scratch_{"hislip-transport"};
  Signal listening_;  // raised each time the service listens (again)
  sim::DialogueLog log_;
  std::unique_ptr<sim::Instrument> instrument_;
  std::unique_ptr<sim::HislipServer> server_;
  ViSession rm_ = VI_NULL;
};

ViStatus write(ViSession vi, const std::string& text) {
  ViUInt32 count = 0;
  return viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()),
                 &count);
}

// Reads one whole response, in viRead calls of `piece` bytes.
ViStatus readAll(ViSession vi, std::string* out, std::size_t piece = 4096) {
  out->clear();
  std::vector<unsigned char> buffer(piece);
  for (;;) {
    ViUInt32 count = 0;
    const ViStatus st = viRead(vi, buffer.data(), static_cast<ViUInt32>(buffer.size()), &count);
    out->append(reinterpret_cast<const char*>(buffer.data()), count);
    if (st != VI_SUCCESS_MAX_CNT) return st;
  }
}

TEST_F(Hislip, Opens) {
  start();
  const RefusingPort refusing;
  struct Case {
    std::string name;
    ViStatus status;
  } cases[] = {
      {resource(), VI_SUCCESS},
      {resource("localhost", "HiSLIP0"), VI_SUCCESS},
      // An instrument that has no such sub-address answers with a FatalError.
      {resource("127.0.0.1", "hislip3"), VI_ERROR_RSRC_NFOUND},
      {"TCPIP0::127.0.0.1::hislip0," + std::to_string(refusing.port()) + "::INSTR",
       VI_ERROR_RSRC_NFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, c.name.c_str(), VI_NO_LOCK, 0, &vi), c.status);
    if (vi == VI_NULL) continue;
    ViBoolean isHislip = VI_FALSE;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_IS_HISLIP, &isHislip), VI_SUCCESS);
    EXPECT_EQ(isHislip, VI_TRUE);
    ViUInt16 port = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_PORT, &port), VI_SUCCESS);
    EXPECT_EQ(port, server_->port());
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// A response longer than the instrument's 64 KiB messages arrives as
// several Data messages and a DataEND; read in pieces that do not line up
// with them, it is the same bytes, ended once.
TEST_F(Hislip, ResponseAcrossSeveralDataMessages) {
  sim::Faults faults;
  const std::string identity(150000, 'x');
  faults.replies[sim::CommandId::idnQuery] = identity;
  start(faults);
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi), VI_SUCCESS);
  for (const std::size_t piece : {std::size_t{7001}, std::size_t{1u << 20}}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(readAll(vi, &reply, piece), VI_SUCCESS);
    EXPECT_EQ(reply, identity + "\n");
  }
}

// The instrument takes 4096-byte messages: a message of 4080 bytes, a
// header short of that, goes as one DataEND; one byte more needs a Data
// message in front. IDs count up in twos from 0xffffff00.
TEST_F(Hislip, MessagesUpToTheMaximumSize) {
  start({}, 4096);
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi), VI_SUCCESS);
  const std::string exact = std::string(4079, ' ') + "\n";
  ASSERT_EQ(write(vi, exact), VI_SUCCESS);
  ASSERT_EQ(write(vi, " " + exact), VI_SUCCESS);
  ASSERT_EQ(write(vi, "*CLS\n"), VI_SUCCESS);
  ViUInt16 stb = 0;
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);  // everything before it has arrived
  EXPECT_EQ(logLines(" len="),
            (std::vector<std::string>{"DataEND len=4080 end=1 id=0xffffff00 last=\"\\n\"",
                                      "Data len=4080 end=0 id=0xffffff02 last=\" \"",
                                      "DataEND len=1 end=1 id=0xffffff04 last=\"\\n\"",
                                      "DataEND len=5 end=1 id=0xffffff06 last=\"\\n\""}));
}

// A device clear drops the response still waiting on the synchronous
// channel, and message IDs start again.
TEST_F(Hislip, ClearDropsPendingDataAndRestartsMessageIds) {
  start();
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi), VI_SUCCESS);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  std::this_thread::sleep_for(100ms);  // the response has come
  ASSERT_EQ(viClear(vi), VI_SUCCESS);
  ASSERT_EQ(write(vi, ":SYST:ERR?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(readAll(vi, &reply), VI_SUCCESS);
  EXPECT_EQ(reply, "+0,\"No error\"\n");
  const auto lines = logLines("DataEND");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("id=0xffffff00"), std::string::npos) << lines[1];
}

// A response read only in part is given up once the next message goes:
// the next read answers the new query, not with the old one's tail.
TEST_F(Hislip, NewMessageSkipsTheRestOfAResponseReadInPart) {
  start();
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi), VI_SUCCESS);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  unsigned char head[4];
  ViUInt32 count = 0;
  ASSERT_EQ(viRead(vi, head, sizeof head, &count), VI_SUCCESS_MAX_CNT);
  ASSERT_EQ(write(vi, ":SYST:ERR?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(readAll(vi, &reply), VI_SUCCESS);
  EXPECT_EQ(reply, "+0,\"No error\"\n");
}

// An instrument that holds the client to RMT-delivered: said after a
// response was read (here by the status query that follows it) and never
// again, it leaves the error queue empty; a query whose response went out
// unread is counted as interrupted.
TEST_F(Hislip, StrictRmtDeliveredCheck) {
  options_.rmtCheck = true;
  start();
  struct Case {
    const char* name;
    bool readFirst;
    const char* error;
  } cases[] = {{"read_then_status_query", true, "+0,\"No error\"\n"},
               {"unread_response", false, "-410,\"Query INTERRUPTED\"\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViSession vi = VI_NULL;
    ASSERT_EQ(open(&vi), VI_SUCCESS);
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    ViUInt16 stb = 0;
    if (c.readFirst) {
      ASSERT_EQ(readAll(vi, &reply), VI_SUCCESS);
      ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    }
    ASSERT_EQ(write(vi, ":SYST:ERR?\n"), VI_SUCCESS);
    EXPECT_EQ(readAll(vi, &reply), VI_SUCCESS);
    EXPECT_EQ(reply, c.error);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// An instrument that tags the Data before a response's last 0xFFFFFFFF,
// and announces a response it throws away with Interrupted (and
// AsyncInterrupted): a long response still arrives whole, a query cut
// short by the next one gives nothing of itself to the next read.
TEST_F(Hislip, InstrumentThatInterrupts) {
  options_.interrupted = true;
  sim::Faults faults;
  const std::string identity(150000, 'x');
  faults.replies[sim::CommandId::idnQuery] = identity;
  faults.delayedReplies[sim::CommandId::idnQuery] = {1, 500ms, false};
  start(faults);
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi), VI_SUCCESS);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);       // its response comes late...
  ASSERT_EQ(write(vi, ":SYST:ERR?\n"), VI_SUCCESS);  // ...and this throws it away
  std::string reply;
  EXPECT_EQ(readAll(vi, &reply), VI_SUCCESS);
  EXPECT_EQ(reply, "-410,\"Query INTERRUPTED\"\n");
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(readAll(vi, &reply, 7001), VI_SUCCESS);
  EXPECT_EQ(reply, identity + "\n");
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(logLines("Interrupted id=").size(), 1u);
}

// An instrument that offers only overlapped mode: the session works in it
// and says so.
TEST_F(Hislip, OverlappedOnlyInstrument) {
  options_.overlappedOnly = true;
  start();
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi), VI_SUCCESS);
  ViBoolean overlapped = VI_FALSE;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, &overlapped), VI_SUCCESS);
  EXPECT_EQ(overlapped, VI_TRUE);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(readAll(vi, &reply), VI_SUCCESS);
  EXPECT_EQ(reply.rfind("BENCHLAB,", 0), 0u) << reply;
  EXPECT_EQ(logLines("DeviceClearComplete").size(), 1u);
}

// Every session that carries data holds the instrument's lock: the one
// opened again after a status query gave up takes it again before the
// query that follows.
TEST_F(Hislip, LockTakenAgainByEverySession) {
  sim::Faults faults;
  faults.delayedReplies[sim::CommandId::stbQuery] = {1, 700ms, false};
  start(faults);
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi, VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_TMO);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(readAll(vi, &reply), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  const std::size_t sessions = logLines("Initialize sub-address").size();
  EXPECT_EQ(sessions, 2u);
  EXPECT_EQ(logLines("lock granted").size(), sessions);
}

// The instrument's lock: an exclusive open holds off another client's
// exclusive open until it closes. (Two host names, so that the library's
// own lock within the process does not decide it.)
TEST_F(Hislip, LockBetweenTwoClients) {
  start();
  ViSession first = VI_NULL, second = VI_NULL;
  ASSERT_EQ(open(&first, VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(open(&second, VI_EXCLUSIVE_LOCK, resource("localhost"), 300), VI_ERROR_RSRC_LOCKED);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << "the open timeout was not waited";
  EXPECT_EQ(viClose(first), VI_SUCCESS);
  ASSERT_EQ(open(&second, VI_EXCLUSIVE_LOCK, resource("localhost"), 300), VI_SUCCESS);
  EXPECT_EQ(logLines("lock").size(), 4u);  // granted, refused, released, granted
}

// The status byte comes on the asynchronous channel: the error queue's bit.
TEST_F(Hislip, StatusByte) {
  start();
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi), VI_SUCCESS);
  ViUInt16 stb = 0xFFFF;
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0);
  ASSERT_EQ(write(vi, ":NO:SUCH:COMMAND\n"), VI_SUCCESS);
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0x04);
}

// A read with nothing asked times out and leaves the channel in step; a
// status query held back past the timeout costs that session, and the next
// poll opens a new one and is answered.
TEST_F(Hislip, TimeOuts) {
  sim::Faults faults;
  faults.delayedReplies[sim::CommandId::stbQuery] = {1, 700ms, false};
  start(faults);
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
  unsigned char byte = 0;
  ViUInt32 count = 0;
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(viRead(vi, &byte, 1, &count), VI_ERROR_TMO);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_TMO);
  EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(readAll(vi, &reply), VI_SUCCESS);
  EXPECT_EQ(reply.rfind("BENCHLAB,", 0), 0u) << reply;
  EXPECT_EQ(logLines("Initialize sub-address").size(), 2u);
}

// ---- against a scripted instrument ---------------------------------------------
//
// The scripted instrument speaks HiSLIP from the standard's own numbers,
// written out here rather than taken from wire/hislip.h, so that a
// misreading there cannot be mirrored on this side.

// IVI-6.1 HiSLIP 1.0, "Message Type Value Definitions".
namespace msg {
constexpr std::uint8_t kInitialize = 0x00;
constexpr std::uint8_t kInitializeResponse = 0x01;
constexpr std::uint8_t kFatalError = 0x02;
constexpr std::uint8_t kError = 0x03;
constexpr std::uint8_t kAsyncLock = 0x04;
constexpr std::uint8_t kAsyncLockResponse = 0x05;
constexpr std::uint8_t kData = 0x06;
constexpr std::uint8_t kDataEnd = 0x07;
constexpr std::uint8_t kDeviceClearComplete = 0x08;
constexpr std::uint8_t kDeviceClearAcknowledge = 0x09;
constexpr std::uint8_t kInterrupted = 0x0D;
constexpr std::uint8_t kAsyncInterrupted = 0x0E;
constexpr std::uint8_t kAsyncMaximumMessageSize = 0x0F;
constexpr std::uint8_t kAsyncMaximumMessageSizeResponse = 0x10;
constexpr std::uint8_t kAsyncInitialize = 0x11;
constexpr std::uint8_t kAsyncInitializeResponse = 0x12;
constexpr std::uint8_t kAsyncDeviceClear = 0x13;
constexpr std::uint8_t kAsyncServiceRequest = 0x14;
constexpr std::uint8_t kAsyncStatusQuery = 0x15;
constexpr std::uint8_t kAsyncStatusResponse = 0x16;
constexpr std::uint8_t kAsyncDeviceClearAcknowledge = 0x17;
// 26 to 127 are left to later versions, 128 to 255 to vendors.
constexpr std::uint8_t kUndefined = 100;
constexpr std::uint8_t kFirstVendor = 0x80;
}  // namespace msg

// IVI-6.1 control codes: bit 0 of Data, DataEND and AsyncStatusQuery is
// RMT-delivered; bit 0 of InitializeResponse and of the clear's feature
// bitmaps is overlapped mode; AsyncLock 1 requests, 0 releases;
// AsyncLockResponse 0 is failure, 1 success, 2 success releasing a shared
// lock, 3 error; Error 1 unrecognised message type, 4 message too large;
// FatalError 0 unidentified, 3 invalid initialization sequence, 4 maximum
// number of clients exceeded.
constexpr std::uint8_t kRmtDeliveredBit = 0x01;
constexpr std::uint8_t kOverlappedBit = 0x01;
constexpr std::uint8_t kLockRequestCode = 0x01;
constexpr std::uint8_t kLockReleaseCode = 0x00;
constexpr std::uint8_t kLockFailureCode = 0x00;
constexpr std::uint8_t kLockSuccessCode = 0x01;
constexpr std::uint8_t kLockSharedReleaseCode = 0x02;
constexpr std::uint8_t kLockErrorCode = 0x03;
constexpr std::uint8_t kErrorUnknownTypeCode = 0x01;
constexpr std::uint8_t kErrorTooLargeCode = 0x04;
constexpr std::uint8_t kFatalUnidentifiedCode = 0x00;
constexpr std::uint8_t kFatalInitializationCode = 0x03;
constexpr std::uint8_t kFatalTooManyClientsCode = 0x04;
// IVI-6.1 message IDs: the client's first is 0xffffff00; 0xffffffff stands
// for no particular message.
constexpr std::uint32_t kFirstId = 0xFFFFFF00u;
constexpr std::uint32_t kNoParticularId = 0xFFFFFFFFu;

struct Message {
  std::uint8_t type = 0;
  std::uint8_t control = 0;
  std::uint32_t parameter = 0;
  std::uint64_t length = 0;
  std::string payload;  // kept up to 4 KiB
};

std::uint64_t bigEndian(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The next message; false when the client hung up or sent no HiSLIP header.
bool receive(int fd, Message* m) {
  const std::string head = readBytes(fd, 16);
  if (head.size() != 16 || head[0] != 'H' || head[1] != 'S') return false;
  m->type = static_cast<std::uint8_t>(head[2]);
  m->control = static_cast<std::uint8_t>(head[3]);
  m->parameter = static_cast<std::uint32_t>(bigEndian(head, 4, 4));
  m->length = bigEndian(head, 8, 8);
  m->payload.clear();
  for (std::uint64_t left = m->length; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 16));
    const std::string piece = readBytes(fd, n);
    if (piece.size() != n) return false;
    if (m->payload.size() < 4096) m->payload += piece.substr(0, 4096 - m->payload.size());
    left -= n;
  }
  return true;
}

bool sendBytes(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Ends the connection at once, whatever the client still sends: the
// descriptor is pointed at /dev/null, which closes the socket (a reset,
// since the client's bytes lie unread) and ends the serving loop, whose
// next read finds nothing there.
void hangUp(int fd) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_GE(::dup2(null, fd), 0);
  ::close(null);
}

// Sends `message` again and again for at most `bound`, or until the client
// goes: an instrument that will not stop talking.
void flood(int fd, const std::string& message, std::chrono::milliseconds bound = 3s) {
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += message;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until && sendBytes(fd, burst)) {
  }
}

// Plays a HiSLIP instrument: sets the session up (in synchronized mode,
// or offering only overlapped mode), answers the asynchronous channel's
// size and status queries, locks and clears, and hands each synchronous
// message to `sync`: the DataEND messages to `respond(fd, id, payload)`
// by default. `async` may take an asynchronous message over first (true:
// answered). Every message received is recorded.
class ScriptedInstrument {
 public:
  using Respond = std::function<void(int fd, std::uint32_t id)>;
  using Handler = std::function<bool(int fd, const Message&)>;
  struct Script {
    Respond respond;
    Handler sync;   // the synchronous channel's messages, before the default
    Handler async;  // the asynchronous channel's, before the default
    // The connection's first message (Initialize or AsyncInitialize),
    // before the default answer; true: answered, and the connection ends.
    Handler open;
    std::uint64_t maxMessage = 1u << 20;
    bool overlappedOnly = false;
  };
  explicit ScriptedInstrument(Respond respond) : ScriptedInstrument(scriptOf(std::move(respond))) {}
  explicit ScriptedInstrument(Script script)
      : script_(std::move(script)), server_([this](int fd) { serve(fd); }) {}
  static Script scriptOf(Respond respond) {
    Script script;
    script.respond = std::move(respond);
    return script;
  }
  std::string resource() const {
    return "TCPIP0::127.0.0.1::hislip0," + std::to_string(server_.port()) + "::INSTR";
  }
  std::vector<std::string> fatalErrors() {
    std::lock_guard lock(mutex_);
    return fatal_;
  }
  // Every message received on the channels, in order of arrival.
  std::vector<Message> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<Message> received(std::uint8_t type) {
    std::vector<Message> out;
    for (const Message& m : received())
      if (m.type == type) out.push_back(m);
    return out;
  }

 private:
  void record(const Message& m) {
    std::lock_guard lock(mutex_);
    if (m.type == msg::kFatalError) fatal_.push_back(m.payload);
    received_.push_back(m);
  }
  void serve(int fd) {
    Message m;
    if (!receive(fd, &m)) return;
    record(m);
    if (script_.open && script_.open(fd, m)) return;
    const bool sync = m.type == msg::kInitialize;
    if (sync) {
      // Version 1.0 (0x0100), session ID 7.
      sendBytes(fd, hislipFrame(msg::kInitializeResponse,
                                script_.overlappedOnly ? kOverlappedBit : 0, 0x01000007));
    } else {
      sendBytes(fd, hislipFrame(msg::kAsyncInitializeResponse, 0, 0x5445));
    }
    while (receive(fd, &m)) {
      record(m);
      if (sync ? script_.sync && script_.sync(fd, m) : script_.async && script_.async(fd, m))
        continue;
      switch (m.type) {
        case msg::kAsyncMaximumMessageSize: {
          std::string size;
          for (int shift = 56; shift >= 0; shift -= 8)
            size += static_cast<char>(script_.maxMessage >> shift);
          sendBytes(fd, hislipFrame(msg::kAsyncMaximumMessageSizeResponse, 0, 0, size));
          break;
        }
        case msg::kAsyncStatusQuery:
          sendBytes(fd, hislipFrame(msg::kAsyncStatusResponse, 0x42, 0));
          break;
        case msg::kAsyncLock:
          sendBytes(fd, hislipFrame(msg::kAsyncLockResponse, kLockSuccessCode, 0));
          break;
        case msg::kAsyncDeviceClear:
          sendBytes(fd, hislipFrame(msg::kAsyncDeviceClearAcknowledge, 0, 0));
          break;
        case msg::kDeviceClearComplete:
          sendBytes(fd, hislipFrame(msg::kDeviceClearAcknowledge,
                                    script_.overlappedOnly ? kOverlappedBit : 0, 0));
          break;
        case msg::kDataEnd:
          if (script_.respond) script_.respond(fd, m.parameter);
          break;
        default: break;
      }
    }
  }

  Script script_;
  std::mutex mutex_;
  std::vector<std::string> fatal_;
  std::vector<Message> received_;
  LoopbackServer server_;
};

struct Misbehaviour {
  const char* name;
  ScriptedInstrument::Respond respond;
  ViStatus read;      // what the read of the response gives
  std::string reply;  // and what it hands out
  ViStatus after;     // what a status poll then gives
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

const Misbehaviour kMisbehaviours[] = {
    {"error_message_too_large",
     [](int fd, std::uint32_t) {
       sendBytes(fd, hislipFrame(msg::kError, kErrorTooLargeCode, 0, "too large"));
     },
     VI_ERROR_IO, "", VI_SUCCESS},
    {"error_unknown_type",
     [](int fd, std::uint32_t) {
       sendBytes(fd, hislipFrame(msg::kError, kErrorUnknownTypeCode, 0, "what?"));
     },
     VI_ERROR_NSUP_OPER, "", VI_SUCCESS},
    {"fatal_error",
     [](int fd, std::uint32_t) {
       sendBytes(fd, hislipFrame(msg::kFatalError, kFatalUnidentifiedCode, 0, "bye"));
       ::shutdown(fd, SHUT_RDWR);
     },
     VI_ERROR_CONN_LOST, "", VI_ERROR_CONN_LOST},
    // A response to a message we have moved past is skipped; so is a
    // vendor's message.
    {"stale_message_id_skipped",
     [](int fd, std::uint32_t id) {
       sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id - 2, "stale\n") +
                         hislipFrame(200, 0, 0, "vendor") + hislipFrame(msg::kData, 0, id, "fre") +
                         hislipFrame(msg::kDataEnd, 0, id, "sh\n"));
     },
     VI_SUCCESS, "fresh\n", VI_SUCCESS},
    // Data before a response's last may carry "no particular message"; it
    // is ours when our DataEND ends it...
    {"no_particular_id_then_ours",
     [](int fd, std::uint32_t id) {
       sendBytes(fd, hislipFrame(msg::kData, 0, kNoParticularId, "fr") +
                         hislipFrame(msg::kData, 0, kNoParticularId, "e") +
                         hislipFrame(msg::kDataEnd, 0, id, "sh\n"));
     },
     VI_SUCCESS, "fresh\n", VI_SUCCESS},
    // ...and not when Interrupted ends it: an earlier response, cut short
    // by our message (an instrument in synchronized mode also says so on
    // the asynchronous channel).
    {"interrupted_earlier_response",
     [](int fd, std::uint32_t id) {
       sendBytes(fd, hislipFrame(msg::kData, 0, kNoParticularId, "PART-OF-SLOW-REPLY,") +
                         hislipFrame(msg::kInterrupted, 0, id) +
                         hislipFrame(msg::kDataEnd, 0, id, "FAST-REPLY\n"));
     },
     VI_SUCCESS, "FAST-REPLY\n", VI_SUCCESS},
    // ...nor when another message's DataEND ends it.
    {"no_particular_id_of_a_stale_response",
     [](int fd, std::uint32_t id) {
       sendBytes(fd, hislipFrame(msg::kData, 0, kNoParticularId, "old") +
                         hislipFrame(msg::kDataEnd, 0, id - 2, "tail\n") +
                         hislipFrame(msg::kDataEnd, 0, id, "new\n"));
     },
     VI_SUCCESS, "new\n", VI_SUCCESS},
    {"malformed_header",
     [](int fd, std::uint32_t) {
       sendBytes(fd, "XS" + hislipFrame(msg::kDataEnd, 0, 0).substr(2));
     },
     VI_ERROR_IO, "", VI_ERROR_CONN_LOST},
    {"truncated_header_then_hang_up",
     [](int fd, std::uint32_t id) {
       sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id, "", 3).substr(0, 9));
       ::shutdown(fd, SHUT_RDWR);
     },
     VI_ERROR_CONN_LOST, "", VI_ERROR_CONN_LOST},
    {"truncated_header_then_silence",
     [](int fd, std::uint32_t id) {
       sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id, "", 3).substr(0, 9));
     },
     VI_ERROR_TMO, "", VI_SUCCESS},
    // A connection that ends inside a payload is lost, whatever the
    // payload was for; bytes of our response that came are handed out.
    {"hang_up_inside_our_response",
     [](int fd, std::uint32_t id) {
       sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id, "", 12) + "PART1-");
       ::shutdown(fd, SHUT_RDWR);
     },
     VI_ERROR_CONN_LOST, "PART1-", VI_ERROR_CONN_LOST},
    {"hang_up_inside_data_held_back",
     [](int fd, std::uint32_t) {
       sendBytes(fd, hislipFrame(msg::kData, 0, kNoParticularId, "", 12) + "PART1-");
       ::shutdown(fd, SHUT_RDWR);
     },
     VI_ERROR_CONN_LOST, "", VI_ERROR_CONN_LOST},
    {"hang_up_inside_a_stale_response",
     [](int fd, std::uint32_t id) {
       sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id - 2, "", 12) + "PART1-");
       ::shutdown(fd, SHUT_RDWR);
     },
     VI_ERROR_CONN_LOST, "", VI_ERROR_CONN_LOST},
    {"response_larger_than_we_take",
     [](int fd, std::uint32_t id) {
       sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id, "", (1u << 20) + 1));
     },
     VI_ERROR_IO, "", VI_ERROR_CONN_LOST},
};

class ScriptedFaults : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(ScriptedFaults, BecomeStatuses) {
  const Misbehaviour& m = GetParam();
  ScriptedInstrument instrument(m.respond);
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, instrument.resource().c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(readAll(vi, &reply), m.read);
  EXPECT_EQ(reply, m.reply);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), m.after);
  if (m.after == VI_SUCCESS) {
    EXPECT_EQ(stb, 0x42);
  }
  if (std::string(m.name) == "malformed_header") {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(instrument.fatalErrors(), std::vector<std::string>{"poorly formed message header"});
  }
  viClose(rm);
}

INSTANTIATE_TEST_SUITE_P(Hislip, ScriptedFaults, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto& row) { return std::string(row.param.name); });

// A session with the scripted instrument, and the resource manager it came from.
class ScriptedSession {
 public:
  ScriptedSession(ScriptedInstrument& instrument, ViAccessMode mode = VI_NO_LOCK,
                  ViUInt32 timeoutMs = 300) {
    EXPECT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    status_ = viOpen(rm_, instrument.resource().c_str(), mode, 0, &vi_);
    if (status_ == VI_SUCCESS) viSetAttribute(vi_, VI_ATTR_TMO_VALUE, timeoutMs);
  }
  ~ScriptedSession() { viClose(rm_); }
  ViSession vi() const { return vi_; }
  ViStatus openStatus() const { return status_; }

 private:
  ViSession rm_ = VI_NULL;
  ViSession vi_ = VI_NULL;
  ViStatus status_ = VI_SUCCESS;
};

// RMT-delivered goes with the first Data, DataEND or AsyncStatusQuery
// after a whole response was read, and only with that one: said again, it
// claims a response the instrument never sent, which an instrument in
// synchronized mode counts as an interrupted query.
TEST(HislipScripted, RmtDeliveredSaidOnce) {
  ScriptedInstrument instrument([](int fd, std::uint32_t id) {
    sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id, "reply\n"));
  });
  ScriptedSession session(instrument);
  ASSERT_EQ(session.openStatus(), VI_SUCCESS);
  const ViSession vi = session.vi();
  std::string reply;
  ViUInt16 stb = 0;
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);  // DataEND, RMT 0: nothing read yet
  ASSERT_EQ(readAll(vi, &reply), VI_SUCCESS);
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);   // status query, RMT 1: the reply was read
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);  // DataEND, RMT 0: already said
  ASSERT_EQ(readAll(vi, &reply), VI_SUCCESS);
  ASSERT_EQ(write(vi, "*CLS\n"), VI_SUCCESS);   // DataEND, RMT 1
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);   // status query, RMT 0
  ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);  // DataEND, RMT 0
  ASSERT_EQ(readAll(vi, &reply), VI_SUCCESS);   // (all of them have arrived)
  // The two channels are served apart: each in its own order.
  auto rmtBits = [&](std::uint8_t type) {
    std::vector<int> bits;
    for (const Message& m : instrument.received(type)) bits.push_back(m.control & kRmtDeliveredBit);
    return bits;
  };
  EXPECT_EQ(rmtBits(msg::kDataEnd), (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ(rmtBits(msg::kAsyncStatusQuery), (std::vector<int>{1, 0}));
}

// A time-out part-way through a response's payload keeps the bytes that
// came: viRead hands them out with its count, viScanf keeps them for the
// next call; the rest follows.
TEST(HislipScripted, TimeOutInsideAPayloadLosesNothing) {
  for (const bool formatted : {false, true}) {
    SCOPED_TRACE(formatted ? "viScanf" : "viRead");
    Signal firstReadOver;
    ScriptedInstrument instrument([&](int fd, std::uint32_t id) {
      sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id, "", 12) + "PART1-");
      firstReadOver.wait(5s);
      sendBytes(fd, "REST!\n");
    });
    ScriptedSession session(instrument, VI_NO_LOCK, 200);
    ASSERT_EQ(session.openStatus(), VI_SUCCESS);
    const ViSession vi = session.vi();
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    char text[64] = {};
    if (formatted) {
      EXPECT_EQ(viScanf(vi, const_cast<ViString>("%63t"), text), VI_ERROR_TMO);
      firstReadOver.raise();
      EXPECT_EQ(viScanf(vi, const_cast<ViString>("%63t"), text), VI_SUCCESS);
      EXPECT_STREQ(text, "PART1-REST!\n");
    } else {
      ViUInt32 count = 0;
      EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(text), sizeof text, &count), VI_ERROR_TMO);
      EXPECT_EQ(std::string(text, count), "PART1-");
      firstReadOver.raise();
      EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(text), sizeof text, &count), VI_SUCCESS);
      EXPECT_EQ(std::string(text, count), "REST!\n");
    }
  }
}

// An instrument that keeps talking cannot hold a call past its time-out:
// service requests that never stop instead of the status byte or the
// lock's release, stale data that never stops instead of the clear's
// acknowledgement. (It stops after 3 s, so a call that waits for it
// fails rather than hangs.)
TEST(HislipScripted, WaitsEndAtTheirDeadlineWhateverArrives) {
  const std::string request = hislipFrame(msg::kAsyncServiceRequest, 0x40, 0);
  const std::string stale = hislipFrame(msg::kData, 0, 0x1234, std::string(1000, 'x'));
  struct Case {
    const char* name;
    ViAccessMode mode;
    ScriptedInstrument::Handler async, sync;
    std::function<ViStatus(ViSession)> call;
    ViStatus status;
    std::chrono::milliseconds within;
  } cases[] = {
      {"viReadSTB", VI_NO_LOCK,
       [&](int fd, const Message& m) {
         if (m.type != msg::kAsyncStatusQuery) return false;
         flood(fd, request);
         return true;
       },
       nullptr,
       [](ViSession vi) {
         ViUInt16 stb = 0;
         return viReadSTB(vi, &stb);
       },
       VI_ERROR_TMO, 1500ms},
      {"viClear", VI_NO_LOCK, nullptr,
       [&](int fd, const Message& m) {
         if (m.type != msg::kDeviceClearComplete) return false;
         flood(fd, stale);
         return true;
       },
       [](ViSession vi) { return viClear(vi); }, VI_ERROR_TMO, 1500ms},
      // The release at close has a bound of its own, 3 s.
      {"viClose", VI_EXCLUSIVE_LOCK,
       [&](int fd, const Message& m) {
         if (m.type != msg::kAsyncLock || m.control != kLockReleaseCode) return false;
         flood(fd, request, 6s);
         return true;
       },
       nullptr, [](ViSession vi) { return viClose(vi); }, VI_ERROR_CLOSING_FAILED, 4500ms},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInstrument::Script script;
    script.async = c.async;
    script.sync = c.sync;
    ScriptedInstrument instrument(script);
    ScriptedSession session(instrument, c.mode);
    ASSERT_EQ(session.openStatus(), VI_SUCCESS);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(session.vi()), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - before, c.within);
  }
}

// Message sizes: an instrument that takes fewer than 256 bytes a message
// is refused at open; at 256 a long write goes as messages of 240 bytes
// and a header, every byte of it.
TEST(HislipScripted, SmallestMessageSize) {
  for (const std::uint64_t size : {17u, 255u}) {
    ScriptedInstrument::Script script;
    script.maxMessage = size;
    ScriptedInstrument instrument(script);
    ScriptedSession session(instrument);
    EXPECT_EQ(session.openStatus(), VI_ERROR_NSUP_OPER) << size;
  }
  Signal ended;
  ScriptedInstrument::Script script;
  script.maxMessage = 256;
  script.sync = [&](int, const Message& m) {
    if (m.type == msg::kDataEnd) ended.raise();
    return false;
  };
  ScriptedInstrument instrument(script);
  ScriptedSession session(instrument, VI_NO_LOCK, 2000);
  ASSERT_EQ(session.openStatus(), VI_SUCCESS);
  const std::string block(1u << 20, 'b');
  ViUInt32 count = 0;
  ASSERT_EQ(viWrite(session.vi(), reinterpret_cast<ViConstBuf>(block.data()),
                    static_cast<ViUInt32>(block.size()), &count),
            VI_SUCCESS);
  EXPECT_EQ(count, block.size());
  ASSERT_TRUE(ended.wait(5s));
  std::uint64_t total = 0, largest = 0;
  std::size_t messages = 0;
  for (const Message& m : instrument.received()) {
    if (m.type != msg::kData && m.type != msg::kDataEnd) continue;
    total += m.length;
    largest = std::max(largest, m.length);
    ++messages;
  }
  EXPECT_EQ(total, block.size());
  EXPECT_EQ(largest, 240u);
  EXPECT_EQ(messages, (block.size() + 239) / 240);
}

// An instrument that offers only overlapped mode confirms it at the clear
// that follows the open; the session works in it: responses queue up in
// order, each handed out whatever message it answers.
TEST(HislipScripted, OverlappedModeOnly) {
  ScriptedInstrument::Script script;
  script.overlappedOnly = true;
  script.respond = [](int fd, std::uint32_t id) {
    char text[32];
    std::snprintf(text, sizeof text, "reply %08x\n", static_cast<unsigned>(id));
    sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id, text));
  };
  ScriptedInstrument instrument(script);
  ScriptedSession session(instrument);
  ASSERT_EQ(session.openStatus(), VI_SUCCESS);
  ViBoolean overlapped = VI_FALSE;
  EXPECT_EQ(viGetAttribute(session.vi(), VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, &overlapped), VI_SUCCESS);
  EXPECT_EQ(overlapped, VI_TRUE);
  ASSERT_EQ(write(session.vi(), "A?\n"), VI_SUCCESS);
  ASSERT_EQ(write(session.vi(), "B?\n"), VI_SUCCESS);
  std::string first, second;
  EXPECT_EQ(readAll(session.vi(), &first), VI_SUCCESS);
  EXPECT_EQ(readAll(session.vi(), &second), VI_SUCCESS);
  char expected[2][32];
  std::snprintf(expected[0], sizeof expected[0], "reply %08x\n", static_cast<unsigned>(kFirstId));
  std::snprintf(expected[1], sizeof expected[1], "reply %08x\n",
                static_cast<unsigned>(kFirstId + 2));
  EXPECT_EQ(first, expected[0]);
  EXPECT_EQ(second, expected[1]);
  const auto clears = instrument.received(msg::kDeviceClearComplete);
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].control & kOverlappedBit, 0) << "we ask for synchronized mode";
}

// What else may arrive on the asynchronous channel while a status query
// waits for its answer: service requests, AsyncInterrupted and vendors'
// messages are passed over; a FatalError ends the session; a message the
// channel never carries leaves it out of step, and the session is given
// up.
TEST(HislipScripted, AsyncChannelMessagesBeforeTheAnswer) {
  struct Case {
    const char* name;
    std::string before;  // sent ahead of AsyncStatusResponse
    ViStatus status;     // of that status query
    ViStatus next;       // and of the next one
  } cases[] = {
      {"service request", hislipFrame(msg::kAsyncServiceRequest, 0x40, 0), VI_SUCCESS, VI_SUCCESS},
      {"AsyncInterrupted", hislipFrame(msg::kAsyncInterrupted, 0, kFirstId), VI_SUCCESS,
       VI_SUCCESS},
      {"vendor messages",
       hislipFrame(msg::kFirstVendor, 0, 0, "vendor") + hislipFrame(0xFF, 1, 2, "xy"), VI_SUCCESS,
       VI_SUCCESS},
      {"FatalError", hislipFrame(msg::kFatalError, kFatalUnidentifiedCode, 0, "bye"),
       VI_ERROR_CONN_LOST, VI_ERROR_CONN_LOST},
      {"undefined type", hislipFrame(msg::kUndefined, 0, 0), VI_ERROR_IO, VI_ERROR_CONN_LOST},
      {"a synchronous channel's message", hislipFrame(msg::kDataEnd, 0, kFirstId, "x\n"),
       VI_ERROR_IO, VI_ERROR_CONN_LOST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInstrument::Script script;
    script.async = [&](int fd, const Message& m) {
      if (m.type != msg::kAsyncStatusQuery) return false;
      sendBytes(fd, c.before + hislipFrame(msg::kAsyncStatusResponse, 0x42, 0));
      return true;
    };
    ScriptedInstrument instrument(script);
    ScriptedSession session(instrument);
    ASSERT_EQ(session.openStatus(), VI_SUCCESS);
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(session.vi(), &stb), c.status);
    if (c.status == VI_SUCCESS) {
      EXPECT_EQ(stb, 0x42);
    }
    EXPECT_EQ(viReadSTB(session.vi(), &stb), c.next);
  }
}

// The lock's release at close, refused or answered otherwise than with
// success: viClose says the close failed (the session is gone all the
// same). 2, success for a shared lock, is what some instruments answer
// for any release.
TEST(HislipScripted, LockReleaseAnswersAtClose) {
  struct Case {
    const char* name;
    std::string answer;
    ViStatus status;
  } cases[] = {
      {"success", hislipFrame(msg::kAsyncLockResponse, kLockSuccessCode, 0), VI_SUCCESS},
      {"shared lock released", hislipFrame(msg::kAsyncLockResponse, kLockSharedReleaseCode, 0),
       VI_SUCCESS},
      {"failure", hislipFrame(msg::kAsyncLockResponse, kLockFailureCode, 0),
       VI_ERROR_CLOSING_FAILED},
      {"error", hislipFrame(msg::kAsyncLockResponse, kLockErrorCode, 0), VI_ERROR_CLOSING_FAILED},
      {"Error message", hislipFrame(msg::kError, kErrorUnknownTypeCode, 0, "what?"),
       VI_ERROR_CLOSING_FAILED},
      {"FatalError", hislipFrame(msg::kFatalError, kFatalUnidentifiedCode, 0, "bye"),
       VI_ERROR_CLOSING_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInstrument::Script script;
    script.async = [&](int fd, const Message& m) {
      if (m.type != msg::kAsyncLock || m.control != kLockReleaseCode) return false;
      sendBytes(fd, c.answer);
      return true;
    };
    ScriptedInstrument instrument(script);
    ScriptedSession session(instrument, VI_EXCLUSIVE_LOCK);
    ASSERT_EQ(session.openStatus(), VI_SUCCESS);
    EXPECT_EQ(viClose(session.vi()), c.status);
    EXPECT_EQ(instrument.received(msg::kAsyncLock).size(), 2u);
  }
}

// Answers that end an open once both connections are up: what is no
// HiSLIP instrument, a refusal, a reply that is not the one asked for,
// and an instrument that offers only overlapped mode but then fails the
// device clear that agrees on it.
TEST(HislipScripted, OpenFailsInsideInitialize) {
  using Handler = ScriptedInstrument::Handler;
  // Answers the message of type `type` with `bytes` (and no more).
  auto answer = [](std::uint8_t type, std::string bytes, bool hangUp = false) -> Handler {
    return [=](int fd, const Message& m) {
      if (m.type != type) return false;
      sendBytes(fd, bytes);
      if (hangUp) ::shutdown(fd, SHUT_RDWR);
      return true;
    };
  };
  const std::string size4 =
      hislipFrame(msg::kAsyncMaximumMessageSizeResponse, 0, 0, std::string(4, '\0'));
  struct Case {
    const char* name;
    Handler open, async, sync;
    bool overlapped;
    ViStatus status;
  } cases[] = {
      {"a text protocol's complaint", answer(msg::kInitialize, "ERROR: unknown command\r\n"),
       nullptr, nullptr, false, VI_ERROR_IO},
      {"hung up at Initialize", answer(msg::kInitialize, ""), nullptr, nullptr, false,
       VI_ERROR_RSRC_NFOUND},
      {"too many clients",
       answer(msg::kInitialize, hislipFrame(msg::kFatalError, kFatalTooManyClientsCode, 0, "full")),
       nullptr, nullptr, false, VI_ERROR_RSRC_BUSY},
      {"Error at Initialize",
       answer(msg::kInitialize, hislipFrame(msg::kError, kErrorUnknownTypeCode, 0, "?")), nullptr,
       nullptr, false, VI_ERROR_RSRC_NFOUND},
      {"another message than InitializeResponse",
       answer(msg::kInitialize, hislipFrame(msg::kAsyncInitializeResponse, 0, 0x01000007)), nullptr,
       nullptr, false, VI_ERROR_IO},
      {"InitializeResponse with a payload too long for one",
       answer(msg::kInitialize, hislipFrame(msg::kInitializeResponse, 0, 0x01000007, "", 1u << 20)),
       nullptr, nullptr, false, VI_ERROR_IO},
      {"AsyncInitialize refused",
       answer(msg::kAsyncInitialize,
              hislipFrame(msg::kFatalError, kFatalInitializationCode, 0, "no such session")),
       nullptr, nullptr, false, VI_ERROR_RSRC_NFOUND},
      {"Error at AsyncInitialize",
       answer(msg::kAsyncInitialize, hislipFrame(msg::kError, kErrorUnknownTypeCode, 0, "?")),
       nullptr, nullptr, false, VI_ERROR_RSRC_NFOUND},
      {"another message than AsyncInitializeResponse",
       answer(msg::kAsyncInitialize, hislipFrame(msg::kAsyncStatusResponse, 0, 0)), nullptr,
       nullptr, false, VI_ERROR_IO},
      {"hung up at AsyncInitialize", answer(msg::kAsyncInitialize, ""), nullptr, nullptr, false,
       VI_ERROR_RSRC_NFOUND},
      {"a maximum message size that is not 8 bytes", nullptr,
       answer(msg::kAsyncMaximumMessageSize, size4), nullptr, false, VI_ERROR_IO},
      // An instrument that does not know the question: the default holds.
      {"Error for the maximum message size", nullptr,
       answer(msg::kAsyncMaximumMessageSize,
              hislipFrame(msg::kError, kErrorUnknownTypeCode, 0, "?")),
       nullptr, false, VI_SUCCESS},
      {"overlapped, device clear refused", nullptr,
       answer(msg::kAsyncDeviceClear, hislipFrame(msg::kError, kErrorUnknownTypeCode, 0, "?")),
       nullptr, true, VI_ERROR_NSUP_OPER},
      {"overlapped, hung up inside the device clear", nullptr, nullptr,
       answer(msg::kDeviceClearComplete, "", true), true, VI_ERROR_RSRC_NFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInstrument::Script script;
    script.open = c.open;
    script.async = c.async;
    script.sync = c.sync;
    script.overlappedOnly = c.overlapped;
    ScriptedInstrument instrument(script);
    ScriptedSession session(instrument);
    EXPECT_EQ(session.openStatus(), c.status);
  }
}

// A session given up after a status query went unanswered is opened
// again by the next call; when the instrument turns that one away, the
// call fails and the one after it tries again.
TEST(HislipScripted, FailedReconnectIsTriedAgain) {
  std::atomic<int> sessions{0};
  std::atomic<bool> firstQuery{true};
  ScriptedInstrument::Script script;
  script.open = [&](int fd, const Message& m) {
    if (m.type != msg::kInitialize || ++sessions != 2) return false;
    sendBytes(fd, hislipFrame(msg::kFatalError, kFatalTooManyClientsCode, 0, "full"));
    return true;
  };
  script.async = [&](int, const Message& m) {
    return m.type == msg::kAsyncStatusQuery && firstQuery.exchange(false);  // never answered
  };
  ScriptedInstrument instrument(script);
  ScriptedSession session(instrument);
  ASSERT_EQ(session.openStatus(), VI_SUCCESS);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(session.vi(), &stb), VI_ERROR_TMO);
  EXPECT_EQ(viReadSTB(session.vi(), &stb), VI_ERROR_CONN_LOST);
  EXPECT_EQ(viReadSTB(session.vi(), &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0x42);
  EXPECT_EQ(sessions.load(), 3);
}

// The payload bytes in a stream of HiSLIP messages that may end part-way
// through one.
std::uint64_t payloadBytes(const std::string& stream) {
  std::uint64_t total = 0;
  for (std::size_t at = 0; at + 16 <= stream.size();) {
    const std::uint64_t length = bigEndian(stream, at + 8, 8);
    at += 16;
    const std::uint64_t taken = std::min<std::uint64_t>(length, stream.size() - at);
    total += taken;
    at += static_cast<std::size_t>(taken);
  }
  return total;
}

// A write the instrument stops taking part-way through a block times out,
// reporting as sent exactly the payload bytes that went on the wire; the
// session is given up, since the instrument would take the next message
// as the block's rest, and the next call opens a new one (message IDs from
// the first again). An instrument that hangs up mid-write loses the
// session for good.
TEST(HislipScripted, WriteFailures) {
  const std::string block(16u << 20, 'b');
  {
    SCOPED_TRACE("the instrument stops taking the block");
    Signal writeOver, counted;
    std::atomic<std::uint64_t> arrived{0};
    std::atomic<bool> first{true};
    ScriptedInstrument::Script script;
    script.sync = [&](int fd, const Message& m) {
      if (m.type != msg::kData || !first.exchange(false)) return false;
      writeOver.wait(5s);
      arrived = m.length + payloadBytes(readToEof(fd));
      counted.raise();
      return true;
    };
    script.respond = [](int fd, std::uint32_t id) {
      sendBytes(fd, hislipFrame(msg::kDataEnd, 0, id, "reply\n"));
    };
    ScriptedInstrument instrument(script);
    ScriptedSession session(instrument);
    ASSERT_EQ(session.openStatus(), VI_SUCCESS);
    ViUInt32 count = 0;
    EXPECT_EQ(viWrite(session.vi(), reinterpret_cast<ViConstBuf>(block.data()),
                      static_cast<ViUInt32>(block.size()), &count),
              VI_ERROR_TMO);
    writeOver.raise();
    ASSERT_TRUE(counted.wait(5s));
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, block.size());
    EXPECT_EQ(count, arrived.load());
    ASSERT_EQ(write(session.vi(), "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(readAll(session.vi(), &reply), VI_SUCCESS);
    EXPECT_EQ(reply, "reply\n");
    EXPECT_EQ(instrument.received(msg::kInitialize).size(), 2u);
    const auto ends = instrument.received(msg::kDataEnd);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back().parameter, kFirstId);
  }
  {
    SCOPED_TRACE("the instrument hangs up");
    ScriptedInstrument::Script script;
    script.sync = [](int fd, const Message& m) {
      if (m.type != msg::kDataEnd) return false;
      hangUp(fd);
      return true;
    };
    ScriptedInstrument instrument(script);
    ScriptedSession session(instrument);
    ASSERT_EQ(session.openStatus(), VI_SUCCESS);
    ASSERT_EQ(write(session.vi(), "*CLS\n"), VI_SUCCESS);
    ViUInt32 count = 0;
    EXPECT_EQ(viWrite(session.vi(), reinterpret_cast<ViConstBuf>(block.data()),
                      static_cast<ViUInt32>(block.size()), &count),
              VI_ERROR_CONN_LOST);
    EXPECT_EQ(write(session.vi(), "*CLS\n"), VI_ERROR_CONN_LOST);
    EXPECT_EQ(instrument.received(msg::kInitialize).size(), 1u);
  }
}

// What the synchronous channel may carry ahead of the clear's
// DeviceClearAcknowledge: stale data is dropped; a FatalError loses the
// connection; a message too long to be a control message is no HiSLIP
// stream we can follow.
TEST(HislipScripted, ClearDrainsTheSynchronousChannel) {
  struct Case {
    const char* name;
    std::string before;
    ViStatus status;
  } cases[] = {
      {"stale data",
       hislipFrame(msg::kDataEnd, 0, 0x1234, "old\n") + hislipFrame(msg::kInterrupted, 0, 0x1236),
       VI_SUCCESS},
      {"FatalError", hislipFrame(msg::kFatalError, kFatalUnidentifiedCode, 0, "bye"),
       VI_ERROR_CONN_LOST},
      {"an over-long control message",
       hislipFrame(msg::kInterrupted, 0, 0, std::string(64 * 1024 + 1, 'x')), VI_ERROR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInstrument::Script script;
    script.sync = [&](int fd, const Message& m) {
      if (m.type != msg::kDeviceClearComplete) return false;
      sendBytes(fd, c.before + hislipFrame(msg::kDeviceClearAcknowledge, 0, 0));
      return true;
    };
    ScriptedInstrument instrument(script);
    ScriptedSession session(instrument);
    ASSERT_EQ(session.openStatus(), VI_SUCCESS);
    EXPECT_EQ(viClear(session.vi()), c.status);
  }
}

}  // namespace
}  // namespace benchfw::test
