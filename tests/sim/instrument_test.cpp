// The instrument as a client sees it through a Session: the updater's
// dialogue, the error queue, downloads, restarts and the faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "sim/core/instrument.h"
#include "sim/core/session.h"
#include "sim_test_support.h"

namespace benchfw::sim {
namespace {

using namespace std::chrono_literals;
using testing_support::downloadMessage;
using testing_support::makeImage;

// Records the calls a front gets, in order.
struct Events : Front {
  // Guards `seen`, since the instrument may call the front from another thread while the test
  // reads it through get().
  std::mutex mutex;
  std::string seen;
  void instrumentDown() override {
    std::lock_guard<std::mutex> l(mutex);
    seen += "down ";
  }
  void instrumentUp() override {
    std::lock_guard<std::mutex> l(mutex);
    seen += "up ";
  }
  // Returns a copy taken under the lock, so a caller can compare it while the instrument keeps
  // appending.
  std::string get() {
    std::lock_guard<std::mutex> l(mutex);
    return seen;
  }
};

class InstrumentTest : public testing::Test {
 protected:
  // Resets the old Session first, because it was built on the Instrument about to be replaced. It
  // registers the front before start() so the first "up" is recorded. A previous instrument must
  // already be stopped: TearDown does this, and the download test calls TearDown itself between
  // rows.
  void start(InstrumentConfig config = {}) {
    session.reset();
    instrument = std::make_unique<Instrument>(std::move(config), log);
    instrument->addFront(&events);
    instrument->start();
    ASSERT_TRUE(instrument->waitUntilUp(5s));
    reconnect();
  }
  void TearDown() override {
    if (instrument) {
      instrument->stop();
      instrument->removeFront(&events);
    }
  }
  // A restart drops every session, so each restart is followed by waiting for "up" and building a
  // fresh polled Session on the same instrument.
  void reconnect() {
    ASSERT_TRUE(instrument->waitUntilUp(5s));
    session = std::make_unique<Session>(*instrument, "test", ResponseMode::polled);
  }
  // Returns what deliver reports; the tests see false when the message makes the instrument
  // restart or when a fault cuts the session.
  bool send(const std::string& message) {
    return session->deliver(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                            false);
  }
  // One whole response, read in small pieces as a VXI-11 client may.
  std::string read() {
    // Builds the response from 7-byte reads until one reports `end`. For example, "1\n" arrives in
    // one piece, while the 38-byte *IDN? reply takes six.
    std::string response;
    while (true) {
      std::uint8_t piece[7];
      const auto r = session->readResponse(piece, sizeof piece, 2s);
      // Any non-ok status, such as the 2 s timeout, returns what arrived so far plus a marker, so
      // the expectation fails visibly instead of hanging.
      if (r.status != Session::ReadResult::Status::ok) return response + "<no response>";
      response.append(reinterpret_cast<char*>(piece), r.size);
      if (r.end) return response;
    }
  }
  std::string query(const std::string& message) {
    send(message);
    return read();
  }
  // Reads the queue without consuming it, unlike :SYST:ERR?, so checking the codes does not change
  // what a later query sees.
  std::vector<int> errorCodes() {
    std::vector<int> codes;
    for (const auto& e : instrument->errorQueue()) codes.push_back(e.code);
    return codes;
  }

  // Declaration order makes the members destroyed in reverse: the session goes before the
  // instrument, and the instrument goes before the front and the log it was given.
  DialogueLog log;
  Events events;
  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<Session> session;
};

TEST_F(InstrumentTest, AnswersTheUpdatersDialogue) {
  start();
  EXPECT_TRUE(send("*CLS\n"));
  EXPECT_EQ(query(":SYST:ERR?\n"), "+0,\"No error\"\n");
  EXPECT_EQ(query("*IDN?\n"), "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n");
  EXPECT_EQ(query(":DIAG:HW:HOST:FW:MAIN?\n"), "1\n");
  EXPECT_EQ(query("*OPC?\n"), "1\n");
  EXPECT_EQ(query("*STB?\n"), "0\n");
  // Answers to the units of one compound message come back joined by ';' with a single terminator.
  EXPECT_EQ(query("*IDN?;*OPC?;:SYST:ERR?\n"),
            "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0;1;+0,\"No error\"\n");
  EXPECT_TRUE(instrument->errorQueue().empty());
}

TEST_F(InstrumentTest, ErrorQueueKeepsTheOldestAndMarksOverflow) {
  start();
  send("NOPE\n");
  EXPECT_EQ(query("*STB?\n"), "4\n");  // error queue not empty
  EXPECT_EQ(query(":SYST:ERR?\n"), "-113,\"Undefined header\"\n");
  // The queue is empty here, because the -113 was just read. Of the 32 pushes, the 29 oldest are
  // kept and the last slot becomes -350, so the queue holds 30 entries.
  for (int i = 0; i < 32; ++i) instrument->pushError({-100 - i, "e"});
  std::vector<int> expected;
  for (int i = 0; i < 29; ++i) expected.push_back(-100 - i);
  expected.push_back(-350);
  EXPECT_EQ(errorCodes(), expected);
  // Reading pops the oldest entry, not the overflow marker.
  EXPECT_EQ(query(":SYST:ERR?\n"), "-100,\"e\"\n");
  send("*CLS\n");
  EXPECT_EQ(query(":SYST:ERR?\n"), "+0,\"No error\"\n");
}

TEST_F(InstrumentTest, StatusByteShowsAWaitingResponse) {
  start();
  send("*IDN?\n");
  // Bit 0x10 is set while a response waits unread, and clears once read() has taken it all.
  EXPECT_EQ(session->statusByte() & 0x10, 0x10);
  read();
  EXPECT_EQ(session->statusByte(), 0);
}

TEST_F(InstrumentTest, UnreadResponseIsInterruptedAndAnUnaskedReadIsUnterminated) {
  start();
  send("*IDN?\n");
  EXPECT_EQ(query("*OPC?\n"), "1\n");
  std::uint8_t byte;
  EXPECT_EQ(session->readResponse(&byte, 1, 10ms).status, Session::ReadResult::Status::timeout);
  // -410 comes from sending *OPC? while the *IDN? answer was unread; -420 comes from reading when
  // no query was pending.
  EXPECT_EQ(errorCodes(), (std::vector<int>{-410, -420}));
}

TEST_F(InstrumentTest, DeviceClearForgetsAPartialDownload) {
  start();
  // The "#9" header declares nine length digits, 000000100, so 100 bytes, but only "abc" follows.
  // The message stays incomplete until deviceClear discards it.
  send(":DIAG:HW:HOST:FW:UPD:SUB #9000000100abc");
  session->deviceClear();
  EXPECT_EQ(query("*IDN?\n"), "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n");
  EXPECT_TRUE(instrument->errorQueue().empty());
  EXPECT_FALSE(instrument->storedImage(App::sub));
}

struct DownloadCase {
  const char* name;
  bool acceptAny;
  std::string message;
  std::vector<int> errors;  // empty: the image is stored
};

TEST_F(InstrumentTest, DownloadsAreCheckedBeforeTheyAreStored) {
  // The first argument of makeImage picks the application, true for main. The version 0x010302 is
  // reported as "1.3.2".
  const auto sub = makeImage(false, 1000, 0x010302);
  const auto main = makeImage(true, 1000, 0x020501);
  auto corrupted = sub;
  // Flipping one bit inside the image must fail the check with -222.
  corrupted[500] ^= 1;
  const std::vector<std::uint8_t> shortImage(sub.begin(), sub.end() - 1);
  const std::vector<std::uint8_t> junk{'\n', 0, 'x'};
  const std::string updSub = ":DIAG:HW:HOST:FW:UPD:SUB";
  const DownloadCase cases[] = {
      {"good sub image", false, downloadMessage(updSub, sub), {}},
      {"main image while main runs",
       false,
       downloadMessage(":DIAG:HW:HOST:FW:UPD:MAIN", main),
       {-221}},
      {"corrupted", false, downloadMessage(updSub, corrupted), {-222}},
      {"cut short", false, downloadMessage(updSub, shortImage), {-222}},
      {"other application's image", false, downloadMessage(updSub, main), {-222}},
      {"any bytes when asked to", true, downloadMessage(updSub, junk), {}},
      {"no block", false, updSub + "\n", {-109}},
      {"text instead of a block", false, updSub + " 12\n", {-104}},
      {"block where none belongs", false, "*CLS #11x\n", {-108}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstrumentConfig config;
    config.acceptAnyImage = c.acceptAny;
    start(config);
    EXPECT_TRUE(send(c.message));
    // *OPC? returning "1" shows the download message was fully handled before the queue and the
    // stored image are checked.
    EXPECT_EQ(query("*OPC?\n"), "1\n");
    EXPECT_EQ(errorCodes(), c.errors);
    EXPECT_EQ(instrument->storedImage(App::sub).has_value(), c.errors.empty());
    EXPECT_FALSE(instrument->storedImage(App::main)) << "no row stores a main image";
    TearDown();
  }
}

TEST_F(InstrumentTest, RestartsIntoTheNamedApplicationWithTheStoredImage) {
  InstrumentConfig config;
  config.restartTime = 0ms;
  start(config);
  EXPECT_TRUE(send(downloadMessage(":DIAG:HW:HOST:FW:UPD:SUB", makeImage(false, 500, 0x010302))));
  // send reports false because the restart ends this session.
  EXPECT_FALSE(send(":DIAG:HW:HOST:REB:SUB\n"));
  EXPECT_FALSE(session->alive());
  reconnect();
  // After restarting into sub, the MAIN? query answers 0.
  EXPECT_EQ(query("*IDN?;:DIAG:HW:HOST:FW:MAIN?\n"), "BENCHLAB,BL-7000,SN000123,SUB 1.3.2;0\n");
  // The sub application refuses its own image and takes the main one.
  send(downloadMessage(":DIAG:HW:HOST:FW:UPD:SUB", makeImage(false, 500, 0x010303)));
  EXPECT_EQ(errorCodes(), (std::vector<int>{-221}));
  send("*CLS\n");
  send(downloadMessage(":DIAG:HW:HOST:FW:UPD:MAIN", makeImage(true, 800, 0x020501)));
  EXPECT_FALSE(send(":DIAG:HW:HOST:REB:MAIN\n"));
  reconnect();
  EXPECT_EQ(query("*IDN?;:DIAG:HW:HOST:FW:MAIN?\n"), "BENCHLAB,BL-7000,SN000123,MAIN 2.5.1;1\n");
  EXPECT_EQ(instrument->storedImage(App::main)->size(), 800u);
  // The last "up" may still be on its way to the front.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Each of the two restarts adds "down up" after the start's "up".
  while (events.get() != "up down up down up " && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(events.get(), "up down up down up ");
}

TEST_F(InstrumentTest, ARestartDropsEveryClientAndReleasesTheLock) {
  InstrumentConfig config;
  config.restartTime = 0ms;
  start(config);
  Session other(*instrument, "other", ResponseMode::pushed);
  int a = 0, b = 0;
  // The addresses of a and b serve only as distinct owner tokens for the lock.
  EXPECT_TRUE(instrument->deviceLock().lock(&a, 0ms));
  // The lock is held by a, so b's attempt gives up after its 10 ms wait.
  EXPECT_FALSE(instrument->deviceLock().lock(&b, 10ms));
  EXPECT_FALSE(instrument->deviceLock().unlock(&b));
  EXPECT_TRUE(instrument->deviceLock().lockedByOther(&b));
  send(":DIAG:HW:HOST:REB:MAIN\n");
  EXPECT_FALSE(other.alive());
  const std::string idn = "*IDN?\n";
  EXPECT_FALSE(other.deliver(reinterpret_cast<const std::uint8_t*>(idn.data()), idn.size(), false));
  // The restart cleared a's lock, so b no longer sees it held by another.
  EXPECT_FALSE(instrument->deviceLock().lockedByOther(&b));
}

TEST_F(InstrumentTest, FaultsReplaceRepliesAndIgnoreRestarts) {
  InstrumentConfig config;
  config.restartTime = 0ms;
  config.faults.errorAt[2] = {-310, "System error"};
  config.faults.replies[CommandId::mainQuery] = "1\r";
  config.faults.ignoreRestartIntoSub = true;
  start(config);
  // With key 2, only the second :SYST:ERR? returns the injected error; the first and the third do
  // not.
  EXPECT_EQ(query(":SYST:ERR?\n"), "+0,\"No error\"\n");
  EXPECT_EQ(query(":SYST:ERR?\n"), "-310,\"System error\"\n");
  EXPECT_EQ(query(":SYST:ERR?\n"), "+0,\"No error\"\n");
  // The instrument appends its "\n" terminator to the replaced reply "1\r".
  EXPECT_EQ(query(":DIAG:HW:HOST:FW:MAIN?\n"), "1\r\n");
  // The session is still dropped, but the instrument comes back running main.
  EXPECT_FALSE(send(":DIAG:HW:HOST:REB:SUB\n"));
  reconnect();
  EXPECT_EQ(instrument->runningApp(), App::main);
}

TEST_F(InstrumentTest, DropDownloadFaultCutsTheFirstDownloadOnly) {
  InstrumentConfig config;
  config.faults.dropDownloadAfter = 100;
  config.faults.dropApp = App::sub;
  start(config);
  const auto message =
      downloadMessage(":DIAG:HW:HOST:FW:UPD:SUB", makeImage(false, 1000, 0x010302));
  // Cut off after 100 bytes, the first attempt ends the session and stores nothing; the identical
  // second attempt succeeds.
  EXPECT_FALSE(send(message));
  EXPECT_FALSE(instrument->storedImage(App::sub));
  reconnect();
  EXPECT_TRUE(send(message));
  EXPECT_EQ(query("*OPC?\n"), "1\n");
  EXPECT_TRUE(instrument->storedImage(App::sub));
  EXPECT_TRUE(instrument->errorQueue().empty());
}

// Resident memory of this process, in bytes.
std::size_t residentBytes() {
  // The second field of statm is the resident size in pages. If the file cannot be read, both
  // values stay 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A client that floods the instrument with text: a header that never ends,
// then a message of thousands of queries. The instrument's input buffer
// holds a bounded part of each; the rest is discarded with -223, the
// memory stays flat, and the next message is served.
TEST_F(InstrumentTest, FloodsAreBoundedByTheInputBuffer) {
  start();
  // Measured before each message ends: what the instrument holds of it.
  const auto growth = [before = residentBytes()] {
    // std::min keeps the unsigned subtraction from wrapping if resident memory shrank below the
    // baseline.
    return residentBytes() - std::min(before, residentBytes());
  };
  const std::string header(64 * 1024, 'A');
  // 128 sends of 64 KiB with no newline give one 8 MiB header; growth must stay under 4 MiB.
  for (int i = 0; i < 128; ++i) send(header);  // 8 MiB
  EXPECT_LT(growth(), 4u << 20) << "a header without end";
  send("\n");
  std::string units;
  for (int i = 0; i < 100000; ++i) units += ";*OPC?";
  send(units);
  EXPECT_LT(growth(), 4u << 20) << "100000 queries in one message";
  send("\n");

  const std::string response = read();
  // Of the 100000 *OPC? units, exactly 1024 answered "1". There is one -223 for each flood.
  EXPECT_EQ(std::count(response.begin(), response.end(), '1'), 1024)
      << "the units within the bound ran";
  EXPECT_EQ(errorCodes(), (std::vector<int>{-223, -223}));
  EXPECT_EQ(query("*OPC?\n"), "1\n");
}

TEST_F(InstrumentTest, OpcThatNeverAnswersLeavesNoQueryError) {
  InstrumentConfig config;
  config.faults.opcNever = true;
  start(config);
  send("*OPC?\n");
  std::uint8_t byte;
  // A query that is never answered must time out without leaving -420 in the queue.
  EXPECT_EQ(session->readResponse(&byte, 1, 20ms).status, Session::ReadResult::Status::timeout);
  EXPECT_TRUE(instrument->errorQueue().empty());
}

// The delay-reply fault counts the queries of each life of the instrument:
// the second *STB? after the start and after a restart is never answered.
TEST_F(InstrumentTest, DelayedReplyCountsEachLifeAnew) {
  InstrumentConfig config;
  config.restartTime = 0ms;
  // The entry {2, 0ms, true} on *STB? leaves the second *STB? of each life unanswered, as the loop
  // below checks twice.
  config.faults.delayedReplies[CommandId::stbQuery] = {2, 0ms, true};
  start(config);
  for (const char* life : {"first life", "after a restart"}) {
    SCOPED_TRACE(life);
    send("*CLS\n");  // the -410 of the restart below
    EXPECT_EQ(query("*STB?\n"), "0\n");
    send("*STB?\n");
    std::uint8_t byte;
    EXPECT_EQ(session->readResponse(&byte, 1, 50ms).status, Session::ReadResult::Status::timeout);
    // The restart must reset the query count, or the first *STB? of the next life would be the one
    // left unanswered.
    EXPECT_FALSE(send(":DIAG:HW:HOST:REB:MAIN\n"));
    reconnect();
  }
}

}  // namespace
}  // namespace benchfw::sim
