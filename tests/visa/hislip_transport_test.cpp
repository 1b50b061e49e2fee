// Our HiSLIP client against the simulator's HiSLIP service in this process
// (the real instrument core, both channels over loopback), and against a
// scripted instrument where a fault must be exact: an Error, a FatalError,
// a response with another message ID, a malformed or truncated header.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "refusing_port.h"
#include "scratch_dir.h"
#include "sim/dialogue_log.h"
#include "sim/hislip/hislip_server.h"
#include "sim/instrument.h"
#include "visa.h"
#include "wire/hislip.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;
namespace hs = hislip;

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
    sim::HislipOptions options;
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
  std::string resource(const std::string& host = "127.0.0.1", const std::string& device = "hislip0") const {
    return "TCPIP0::" + host + "::" + device + "," + std::to_string(server_->port()) + "::INSTR";
  }
  ViStatus open(ViSession* vi, ViAccessMode mode = VI_NO_LOCK, const std::string& name = {},
                ViUInt32 openTimeout = 0) {
    const ViStatus st = viOpen(rm_, (name.empty() ? resource() : name).c_str(), mode, openTimeout, vi);
    if (st == VI_SUCCESS) viSetAttribute(*vi, VI_ATTR_TMO_VALUE, 2000);
    return st;
  }
  // The simulator's log lines that contain `piece`, in order.
  std::vector<std::string> logLines(const std::string& piece) const {
    std::ifstream in(scratch_.path() + "/sim.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.find(piece) != std::string::npos) lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    return lines;
  }

  ScratchDir scratch_{"hislip-transport"};
  Signal listening_;  // raised each time the service listens (again)
  sim::DialogueLog log_;
  std::unique_ptr<sim::Instrument> instrument_;
  std::unique_ptr<sim::HislipServer> server_;
  ViSession rm_ = VI_NULL;
};

ViStatus write(ViSession vi, const std::string& text) {
  ViUInt32 count = 0;
  return viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()), &count);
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
      {"TCPIP0::127.0.0.1::hislip0," + std::to_string(refusing.port()) + "::INSTR", VI_ERROR_RSRC_NFOUND},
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
            (std::vector<std::string>{
                "DataEND len=4080 end=1 id=0xffffff00 last=\"\\n\"",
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

// viClose from another thread cuts off a read that would wait for ever.
TEST_F(Hislip, CloseCutsOffAPendingRead) {
  start();
  ViSession vi = VI_NULL;
  ASSERT_EQ(open(&vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  std::atomic<ViStatus> status{VI_SUCCESS};
  std::thread reader([&] {
    unsigned char byte = 0;
    ViUInt32 count = 0;
    status = viRead(vi, &byte, 1, &count);
  });
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(status.load(), VI_ERROR_ABORT);
}

// ---- against a scripted instrument ---------------------------------------------

void sendMessage(int fd, std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                 const std::string& payload = {}) {
  std::uint8_t head[hs::kHeaderSize];
  hs::putHeader({type, control, parameter, payload.size()}, head);
  sendText(fd, std::string(reinterpret_cast<const char*>(head), sizeof head) + payload);
}

// A header and its payload; false when the client hung up.
bool receiveMessage(int fd, hs::Header* header, std::string* payload) {
  const std::string head = readBytes(fd, hs::kHeaderSize);
  if (head.size() != hs::kHeaderSize ||
      !hs::getHeader(reinterpret_cast<const std::uint8_t*>(head.data()), header))
    return false;
  *payload = readBytes(fd, static_cast<std::size_t>(header->length));
  return payload->size() == header->length;
}

// Plays a HiSLIP instrument: sets the session up, answers the
// asynchronous channel's size and status queries, and answers each DataEND
// on the synchronous channel with `respond(fd, id)`.
class ScriptedInstrument {
 public:
  using Respond = std::function<void(int fd, std::uint32_t id)>;
  explicit ScriptedInstrument(Respond respond)
      : respond_(std::move(respond)), server_([this](int fd) { serve(fd); }) {}
  std::string resource() const {
    return "TCPIP0::127.0.0.1::hislip0," + std::to_string(server_.port()) + "::INSTR";
  }
  std::vector<std::string> fatalErrors() {
    std::lock_guard lock(mutex_);
    return fatal_;
  }

 private:
  void serve(int fd) {
    hs::Header h;
    std::string payload;
    if (!receiveMessage(fd, &h, &payload)) return;
    if (h.type == hs::kInitialize) {
      sendMessage(fd, hs::kInitializeResponse, 0, hs::joinHalves(hs::kVersion10, 7));
    } else {
      sendMessage(fd, hs::kAsyncInitializeResponse, 0, 0x5445);
    }
    while (receiveMessage(fd, &h, &payload)) {
      switch (h.type) {
        case hs::kAsyncMaximumMessageSize: {
          std::uint8_t size[8];
          hs::putU64(1u << 20, size);
          sendMessage(fd, hs::kAsyncMaximumMessageSizeResponse, 0, 0,
                      std::string(reinterpret_cast<const char*>(size), 8));
          break;
        }
        case hs::kAsyncStatusQuery: sendMessage(fd, hs::kAsyncStatusResponse, 0x42, 0); break;
        case hs::kDataEnd: respond_(fd, h.parameter); break;
        case hs::kFatalError: {
          std::lock_guard lock(mutex_);
          fatal_.push_back(payload);
          break;
        }
        default: break;
      }
    }
  }

  Respond respond_;
  std::mutex mutex_;
  std::vector<std::string> fatal_;
  LoopbackServer server_;
};

std::string header(std::uint8_t type, std::uint32_t parameter, std::uint64_t length) {
  std::uint8_t head[hs::kHeaderSize];
  hs::putHeader({type, 0, parameter, length}, head);
  return std::string(reinterpret_cast<const char*>(head), sizeof head);
}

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
     [](int fd, std::uint32_t) { sendMessage(fd, hs::kError, hs::kErrorTooLarge, 0, "too large"); },
     VI_ERROR_IO, "", VI_SUCCESS},
    {"error_unknown_type",
     [](int fd, std::uint32_t) { sendMessage(fd, hs::kError, hs::kErrorUnknownType, 0, "what?"); },
     VI_ERROR_NSUP_OPER, "", VI_SUCCESS},
    {"fatal_error",
     [](int fd, std::uint32_t) {
       sendMessage(fd, hs::kFatalError, hs::kFatalUnidentified, 0, "bye");
       ::shutdown(fd, SHUT_RDWR);
     },
     VI_ERROR_CONN_LOST, "", VI_ERROR_CONN_LOST},
    // A response to a message we have moved past is skipped; so is a
    // vendor's message.
    {"stale_message_id_skipped",
     [](int fd, std::uint32_t id) {
       sendMessage(fd, hs::kDataEnd, 0, id - 2, "stale\n");
       sendMessage(fd, 200, 0, 0, "vendor");
       sendMessage(fd, hs::kData, 0, id, "fre");
       sendMessage(fd, hs::kDataEnd, 0, id, "sh\n");
     },
     VI_SUCCESS, "fresh\n", VI_SUCCESS},
    {"malformed_header",
     [](int fd, std::uint32_t) { sendText(fd, "XS" + header(hs::kDataEnd, 0, 0).substr(2)); },
     VI_ERROR_IO, "", VI_ERROR_CONN_LOST},
    {"truncated_header_then_hang_up",
     [](int fd, std::uint32_t id) {
       sendText(fd, header(hs::kDataEnd, id, 3).substr(0, 9));
       ::shutdown(fd, SHUT_RDWR);
     },
     VI_ERROR_CONN_LOST, "", VI_ERROR_CONN_LOST},
    {"truncated_header_then_silence",
     [](int fd, std::uint32_t id) { sendText(fd, header(hs::kDataEnd, id, 3).substr(0, 9)); },
     VI_ERROR_TMO, "", VI_SUCCESS},
    {"response_larger_than_we_take",
     [](int fd, std::uint32_t id) { sendText(fd, header(hs::kDataEnd, id, (1u << 20) + 1)); },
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

}  // namespace
}  // namespace benchfw::test
