// Our VISA library on a serial line: a pseudo-terminal whose master side
// plays the instrument.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/testing.h"
#include "pseudo_terminal.h"
#include "transports/serial/serial_line.h"
#include "visa.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;
using visa::FileDescriptor;

struct SerialSession {
  explicit SerialSession(const PseudoTerminal& line, ViUInt32 timeoutMs = 2000) {
    EXPECT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    EXPECT_EQ(viOpen(rm, line.resource().c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, timeoutMs), VI_SUCCESS);
  }
  ~SerialSession() { viClose(rm); }
  SerialSession(const SerialSession&) = delete;
  SerialSession& operator=(const SerialSession&) = delete;

  std::string read(ViUInt32 count, ViStatus expected = VI_SUCCESS) {
    std::string bytes(count, '\0');
    ViUInt32 got = 0;
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(bytes.data()), count, &got), expected);
    bytes.resize(got);
    return bytes;
  }
  ViStatus write(std::string_view bytes, ViUInt32* sent = nullptr) {
    ViUInt32 count = 0;
    const ViStatus st = viWrite(vi, reinterpret_cast<ViConstBuf>(bytes.data()),
                                static_cast<ViUInt32>(bytes.size()), &count);
    if (sent) *sent = count;
    return st;
  }

  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;
};

// The terminal's settings as another descriptor on the same slave sees them.
termios settingsOf(const PseudoTerminal& line) {
  FileDescriptor fd(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  termios t{};
  EXPECT_EQ(::tcgetattr(fd.get(), &t), 0);
  return t;
}

template <typename T>
T attribute(ViSession vi, ViAttr attr) {
  T value{};
  EXPECT_EQ(viGetAttribute(vi, attr, &value), VI_SUCCESS) << std::hex << attr;
  return value;
}

// The VISA defaults, on a terminal left raw whatever it was before: a
// terminal that is not would swallow, translate or echo bytes.
TEST(SerialLine, OpensRawWithTheVisaDefaults) {
  PseudoTerminal line;
  SerialSession s(line);
  EXPECT_EQ(attribute<ViUInt32>(s.vi, VI_ATTR_ASRL_BAUD), 9600u);
  EXPECT_EQ(attribute<ViUInt16>(s.vi, VI_ATTR_ASRL_DATA_BITS), 8);
  EXPECT_EQ(attribute<ViUInt16>(s.vi, VI_ATTR_ASRL_PARITY), VI_ASRL_PAR_NONE);
  EXPECT_EQ(attribute<ViUInt16>(s.vi, VI_ATTR_ASRL_STOP_BITS), VI_ASRL_STOP_ONE);
  EXPECT_EQ(attribute<ViUInt16>(s.vi, VI_ATTR_ASRL_FLOW_CNTRL), VI_ASRL_FLOW_NONE);
  EXPECT_EQ(attribute<ViUInt16>(s.vi, VI_ATTR_ASRL_END_IN), VI_ASRL_END_TERMCHAR);
  EXPECT_EQ(attribute<ViUInt16>(s.vi, VI_ATTR_ASRL_END_OUT), VI_ASRL_END_NONE);
  EXPECT_EQ(attribute<ViUInt16>(s.vi, VI_ATTR_IO_PROT), VI_PROT_4882_STRS);
  char text[256];
  EXPECT_EQ(viGetAttribute(s.vi, VI_ATTR_TCPIP_ADDR, text), VI_ERROR_NSUP_ATTR);

  const termios t = settingsOf(line);
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | CSIZE | PARENB | CSTOPB | CRTSCTS),
            static_cast<tcflag_t>(CLOCAL | CREAD | CS8));
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// What the line takes reaches the terminal; what it cannot take (a pseudo-
// terminal keeps no parity and always 8 data bits) or what has no termios
// form is refused and changes nothing.
TEST(SerialLine, LineSettings) {
  struct Case {
    ViAttr attr;
    ViAttrState value;
    ViStatus status;
    tcflag_t cflag;  // expected among CSTOPB | CRTSCTS
    tcflag_t iflag;  // expected among IXON | IXOFF
    speed_t speed;
  } cases[] = {
      {VI_ATTR_ASRL_BAUD, 115200, VI_SUCCESS, 0, 0, B115200},
      {VI_ATTR_ASRL_BAUD, 921600, VI_SUCCESS, 0, 0, B921600},
      {VI_ATTR_ASRL_BAUD, 12345, VI_ERROR_NSUP_ATTR_STATE, 0, 0, B9600},
      {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_TWO, VI_SUCCESS, CSTOPB, 0, B9600},
      {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE5, VI_ERROR_NSUP_ATTR_STATE, 0, 0, B9600},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_RTS_CTS, VI_SUCCESS, CRTSCTS, 0, B9600},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_XON_XOFF, VI_SUCCESS, 0, IXON | IXOFF, B9600},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_DTR_DSR, VI_ERROR_NSUP_ATTR_STATE, 0, 0, B9600},
      {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_EVEN, VI_ERROR_NSUP_ATTR_STATE, 0, 0, B9600},
      {VI_ATTR_ASRL_PARITY, 5, VI_ERROR_NSUP_ATTR_STATE, 0, 0, B9600},
      {VI_ATTR_ASRL_DATA_BITS, 7, VI_ERROR_NSUP_ATTR_STATE, 0, 0, B9600},
      {VI_ATTR_ASRL_DATA_BITS, 9, VI_ERROR_NSUP_ATTR_STATE, 0, 0, B9600},
      {VI_ATTR_ASRL_END_IN, VI_ASRL_END_BREAK, VI_ERROR_NSUP_ATTR_STATE, 0, 0, B9600},
      {VI_ATTR_ASRL_END_OUT, VI_ASRL_END_LAST_BIT, VI_ERROR_NSUP_ATTR_STATE, 0, 0, B9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.attr << " = " << std::dec << c.value);
    PseudoTerminal line;
    SerialSession s(line);
    EXPECT_EQ(viSetAttribute(s.vi, c.attr, c.value), c.status);
    const termios t = settingsOf(line);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), c.cflag);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iflag);
    if (c.attr == VI_ATTR_ASRL_BAUD) {
      EXPECT_EQ(attribute<ViUInt32>(s.vi, c.attr), c.status == VI_SUCCESS ? c.value : 9600u);
    } else if (c.status == VI_SUCCESS) {
      EXPECT_EQ(attribute<ViUInt16>(s.vi, c.attr), c.value);
    }
  }
}

// Every byte value, both ways, as it was sent: nothing translated (CR, LF),
// swallowed (XON, XOFF, NUL, the control characters of a canonical
// terminal) or doubled (0xFF under parity marking).
TEST(SerialLine, EveryByteValueCrossesUnchanged) {
  std::string bytes;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  PseudoTerminal line;
  SerialSession s(line);
  ASSERT_EQ(s.write(bytes), VI_SUCCESS);
  EXPECT_EQ(line.receive(bytes.size()), bytes);
  EXPECT_EQ(line.receive(1, 100ms), "") << "more came than was sent";

  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE), VI_SUCCESS);
  ASSERT_TRUE(line.send(bytes));
  std::string got;
  while (got.size() < bytes.size()) {
    const std::string piece =
        s.read(static_cast<ViUInt32>(bytes.size() - got.size()), VI_SUCCESS_MAX_CNT);
    if (piece.empty()) break;
    got += piece;
  }
  EXPECT_EQ(got, bytes);
}

// Where a read ends: at the line feed (VI_ATTR_ASRL_END_IN), at the
// termination character when enabled, at a byte with its last data bit
// set, or only at the count.
TEST(SerialLine, WhereReadsEnd) {
  struct Case {
    const char* name;
    ViUInt16 endIn;
    bool termCharEnabled;
    const char* sent;
    ViStatus status;
    const char* read;
  } cases[] = {
      {"line feed", VI_ASRL_END_TERMCHAR, false, "ab\ncd\n", VI_SUCCESS, "ab\n"},
      {"termination character", VI_ASRL_END_NONE, true, "ab\ncd\n", VI_SUCCESS_TERM_CHAR, "ab\n"},
      {"last bit", VI_ASRL_END_LAST_BIT, false,
       "ab\xe3"
       "cd",
       VI_SUCCESS, "ab\xe3"},
      {"count", VI_ASRL_END_NONE, false, "ab\ncd\n", VI_SUCCESS_MAX_CNT, "ab\ncd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal line;
    SerialSession s(line);
    ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_ASRL_END_IN, c.endIn), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TERMCHAR_EN, c.termCharEnabled), VI_SUCCESS);
    ASSERT_TRUE(line.send(c.sent));
    EXPECT_EQ(s.read(5, c.status), c.read);
  }
}

// END on a write adds the termination character only when asked to.
TEST(SerialLine, EndOfAWrite) {
  PseudoTerminal line;
  SerialSession s(line);
  ASSERT_EQ(s.write("A"), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TERMCHAR, '\r'), VI_SUCCESS);
  ViUInt32 sent = 0;
  ASSERT_EQ(s.write("B", &sent), VI_SUCCESS);
  EXPECT_EQ(sent, 1u) << "the termination character is not the caller's byte";
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
  ASSERT_EQ(s.write("C"), VI_SUCCESS);
  EXPECT_EQ(line.receive(4, 300ms), "AB\rC");
}

// A write's time-out bounds each wait for the line to take more, not the
// whole write: one that keeps moving on a slow line goes through however
// long it takes; one the line stops taking ends with VI_ERROR_TMO.
TEST(SerialLine, WriteTimeoutBoundsEachStall) {
  // (A time-out well above a loaded machine's scheduling delays, and a
  // write several times longer.)
  const std::string block(384 * 1024, 'x');
  PseudoTerminal line;
  SerialSession s(line, 1500);
  // The far end takes the whole block, also what is still queued when the
  // write returns, so that the line is empty afterwards.
  std::thread slowLine([&] {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    std::size_t got = 0;
    while (got < block.size() && std::chrono::steady_clock::now() < giveUp) {
      got += line.receive(8192, 20ms).size();
      std::this_thread::sleep_for(100ms);  // about 80 KiB/s: the write takes seconds
    }
  });
  const auto start = std::chrono::steady_clock::now();
  ViUInt32 sent = 0;
  EXPECT_EQ(s.write(block, &sent), VI_SUCCESS);
  EXPECT_EQ(sent, block.size());
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1500ms);
  slowLine.join();

  // Nobody reads any more: the line fills and the write stops there.
  EXPECT_EQ(s.write(std::string(1024 * 1024, 'y'), &sent), VI_ERROR_TMO);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, 1024u * 1024u);
}

TEST(SerialLine, ReadTimesOut) {
  PseudoTerminal line;
  SerialSession s(line, 200);
  const auto start = std::chrono::steady_clock::now();
  s.read(10, VI_ERROR_TMO);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // A reply that never ends ends with the time-out too, with what came.
  ASSERT_TRUE(line.send("no line feed"));
  EXPECT_EQ(s.read(64, VI_ERROR_TMO), "no line feed");
}

// The line hangs up (the instrument's port closes or restarts): every
// later operation on the session says the connection is lost, and a new
// session on the same path works once the line is back.
TEST(SerialLine, HangUpIsALostConnection) {
  PseudoTerminal line;
  {
    SerialSession s(line);
    FileDescriptor holder(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (::ioctl(holder.get(), TIOCVHANGUP) != 0) GTEST_SKIP() << "hanging up needs CAP_SYS_ADMIN";
    s.read(10, VI_ERROR_CONN_LOST);
    EXPECT_EQ(s.write("*IDN?\n"), VI_ERROR_CONN_LOST);
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(s.vi, &stb), VI_ERROR_CONN_LOST);
  }
  SerialSession again(line);
  ASSERT_EQ(again.write("*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(line.receiveLine(), "*IDN?\n");
  ASSERT_TRUE(line.send("again\n"));
  EXPECT_EQ(again.read(64), "again\n");
}

// The far end goes away for good (the simulator exits, an adapter is
// unplugged): a read waiting for it ends at once, not at its time-out.
// (Here it goes once the status query has reached it: the call that waits
// for the answer is under way.)
TEST(SerialLine, LineGoneEndsAWaitingRead) {
  PseudoTerminal line;
  SerialSession s(line, VI_TMO_INFINITE);
  auto read = std::async(std::launch::async, [&] {
    ViUInt16 stb = 0;
    return viReadSTB(s.vi, &stb);
  });
  EXPECT_EQ(line.receiveLine(), "*STB?\n");
  line.close();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get(), VI_ERROR_CONN_LOST);
  EXPECT_EQ(s.write("x"), VI_ERROR_CONN_LOST);
}

// viClear empties the line's queues: what the instrument sent and nobody
// read is gone. (It empties the way out too, which a pseudo-terminal shows
// only by chance: its far end may have taken the bytes already.)
TEST(SerialLine, ClearDropsWhatWaits) {
  PseudoTerminal line;
  SerialSession s(line);
  ASSERT_TRUE(line.send("stale\n"));
  ASSERT_EQ(viClear(s.vi), VI_SUCCESS);
  ASSERT_EQ(s.write("*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(line.receiveLine(), "*IDN?\n");
  ASSERT_TRUE(line.send("fresh\n"));
  EXPECT_EQ(s.read(64), "fresh\n");
}

// viReadSTB asks "*STB?" and keeps a reply the caller has not read yet.
TEST(SerialLine, StatusByteByQuery) {
  PseudoTerminal line;
  SerialSession s(line);
  ASSERT_EQ(s.write("*IDN?\n"), VI_SUCCESS);
  EXPECT_EQ(line.receiveLine(), "*IDN?\n");
  ASSERT_TRUE(line.send("identity\n"));
  auto instrument = std::async(std::launch::async, [&] {
    EXPECT_EQ(line.receiveLine(), "*STB?\n");
    line.send("+16\r\n");
  });
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 16);
  instrument.get();
  EXPECT_EQ(s.read(64), "identity\n");

  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_IO_PROT, VI_PROT_NORMAL), VI_SUCCESS);
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_ERROR_NSUP_OPER);
}

// A status poll given up on leaves its reply owed: a serial line cannot be
// reconnected, so the late reply is waited out instead, by the next poll
// or a clear, and never reaches the caller's next read.
TEST(SerialLine, LatePollReplyReachesNoLaterRead) {
  struct Case {
    const char* name;
    bool lateBeforeNextQuery;  // else the late reply and the next come together
    bool recoverByClear;       // else by polling again
  } cases[] = {
      {"late reply before the next poll", true, false},
      {"late reply just before the next poll's own", false, false},
      {"late reply before a clear", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal line;
    SerialSession s(line, 300);
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(s.vi, &stb), VI_ERROR_TMO);
    EXPECT_EQ(line.receiveLine(), "*STB?\n");
    auto instrument = std::async(std::launch::async, [&] {
      if (c.lateBeforeNextQuery) line.send("1\n");
      if (c.recoverByClear) return;
      EXPECT_EQ(line.receiveLine(), "*STB?\n");
      line.send(c.lateBeforeNextQuery ? "16\n" : "1\n16\n");
    });
    if (c.recoverByClear) {
      instrument.get();
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(viClear(s.vi), VI_SUCCESS);
    } else {
      EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
      EXPECT_EQ(stb, 16);
      instrument.get();
    }
    ASSERT_EQ(s.write("Q?\n"), VI_SUCCESS);
    EXPECT_EQ(line.receiveLine(), "Q?\n");
    ASSERT_TRUE(line.send("answer\n"));
    EXPECT_EQ(s.read(64), "answer\n");
  }
}

// An exclusive open locks the terminal against other processes as well
// (flock), and fails at once when another holds it.
TEST(SerialLine, ExclusiveOpenLocksTheTerminal) {
  PseudoTerminal line;
  FileDescriptor other(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  EXPECT_EQ(viOpen(rm, line.resource().c_str(), VI_EXCLUSIVE_LOCK, 0, &vi), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viOpen(rm, line.resource().c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
  ::flock(other.get(), LOCK_UN);
  ViSession locked = VI_NULL;
  EXPECT_EQ(viOpen(rm, line.resource().c_str(), VI_EXCLUSIVE_LOCK, 0, &locked), VI_SUCCESS);
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(viClose(locked), VI_SUCCESS);
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  viClose(rm);
}

// Parity, framing and overrun errors, from the port's error counters
// (which a pseudo-terminal does not keep: they are played here). The read
// that finds a count gone up reports it; its bytes come with the next.
TEST(SerialLine, LineErrorsFromThePortsCounters) {
  struct Case {
    const char* name;
    visa::LineErrorCounts bump;
    ViStatus status;
  } cases[] = {
      {"parity", {1, 0, 0}, VI_ERROR_ASRL_PARITY},
      {"framing", {0, 1, 0}, VI_ERROR_ASRL_FRAMING},
      {"overrun", {0, 0, 1}, VI_ERROR_ASRL_OVERRUN},
      {"overrun before the others", {1, 1, 1}, VI_ERROR_ASRL_OVERRUN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal line;
    visa::LineErrorCounts counts{7, 7, 7};  // what the port had seen before
    auto counter = [&counts](int, visa::LineErrorCounts* out) {
      *out = counts;
      return true;
    };
    std::unique_ptr<visa::Transport> serial;
    ASSERT_EQ(visa::adoptSerialTransport(
                  FileDescriptor(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)),
                  {counter, {}}, &serial),
              VI_SUCCESS);
    unsigned char data[16];
    std::size_t got = 0;
    bool end = false;
    ASSERT_TRUE(line.send("ok\n"));
    EXPECT_EQ(serial->read(data, sizeof data, &got, &end, 2000), VI_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), got), "ok\n");

    counts.parity += c.bump.parity;
    counts.framing += c.bump.framing;
    counts.overrun += c.bump.overrun;
    ASSERT_TRUE(line.send("bad\n"));
    EXPECT_EQ(serial->read(data, sizeof data, &got, &end, 2000), c.status);
    EXPECT_EQ(serial->read(data, sizeof data, &got, &end, 2000), VI_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), got), "bad\n");
  }
}

// Waits until bytes wait on the line for the library (another descriptor
// on the same terminal sees them): a pseudo-terminal hands what its master
// writes to the slave a moment later.
bool bytesArrive(const PseudoTerminal& line) {
  FileDescriptor fd(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 2000) == 1;
}

// viFlush with VI_IO_IN_BUF or VI_IO_IN_BUF_DISCARD drops what was received
// and not read: what the library holds from an earlier read ("b\n") and
// what waits in the kernel ("c\n"). VI_ATTR_ASRL_AVAIL_NUM counts both.
TEST(SerialLine, FlushingTheReceiveBufferDropsWhatCame) {
  for (const ViUInt16 mask : {VI_IO_IN_BUF, VI_IO_IN_BUF_DISCARD}) {
    SCOPED_TRACE(mask);
    PseudoTerminal line;
    SerialSession s(line);
    EXPECT_EQ(attribute<ViUInt32>(s.vi, VI_ATTR_ASRL_AVAIL_NUM), 0u);
    ASSERT_TRUE(line.send("a\nb\n"));
    EXPECT_EQ(s.read(64), "a\n");
    ASSERT_TRUE(line.send("c\n"));
    ASSERT_TRUE(bytesArrive(line));
    EXPECT_EQ(attribute<ViUInt32>(s.vi, VI_ATTR_ASRL_AVAIL_NUM), 4u);
    ASSERT_EQ(viFlush(s.vi, mask), VI_SUCCESS);
    EXPECT_EQ(attribute<ViUInt32>(s.vi, VI_ATTR_ASRL_AVAIL_NUM), 0u);
    ASSERT_TRUE(line.send("fresh\n"));
    EXPECT_EQ(s.read(64), "fresh\n");
  }
}

// A port whose queue of unsent bytes the test plays (a pseudo-terminal
// never holds any): each look at it takes one count off the script, the
// last count stays. Each look also notes the line's speed at that moment.
struct PlayedQueue {
  explicit PlayedQueue(std::vector<std::size_t> script) : counts(std::move(script)) {}
  std::vector<std::size_t> counts;
  std::size_t looks = 0;
  std::vector<speed_t> speeds;
  std::promise<void> firstLook;

  visa::PortProbes probes() {
    return {{}, [this](int fd, std::size_t* unsent) {
              termios t{};
              ::tcgetattr(fd, &t);
              speeds.push_back(cfgetospeed(&t));
              if (looks++ == 0) firstLook.set_value();
              *unsent = counts[std::min(looks, counts.size()) - 1];
              return true;
            }};
  }
};

std::unique_ptr<visa::Transport> adopt(const PseudoTerminal& line, PlayedQueue& queue) {
  std::unique_ptr<visa::Transport> serial;
  EXPECT_EQ(visa::adoptSerialTransport(
                FileDescriptor(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)),
                queue.probes(), &serial),
            VI_SUCCESS);
  return serial;
}

// viFlush(VI_IO_OUT_BUF) returns once the port has sent what it was
// given; a far end that holds the line back (XOFF, CTS) ends the wait at
// the time-out, and viClose cuts it off.
TEST(SerialLine, FlushingTheTransmitBufferWaitsUntilSent) {
  PseudoTerminal line;
  {
    SerialSession s(line);
    EXPECT_EQ(viFlush(s.vi, VI_IO_OUT_BUF), VI_SUCCESS) << "a pseudo-terminal holds nothing";
    EXPECT_EQ(viFlush(s.vi, VI_IO_OUT_BUF_DISCARD | VI_IO_IN_BUF), VI_SUCCESS);
  }
  {
    PlayedQueue queue({300, 200, 100, 0});
    const auto serial = adopt(line, queue);
    EXPECT_EQ(serial->flushIo(VI_IO_OUT_BUF, 2000), VI_SUCCESS);
    EXPECT_EQ(queue.looks, 4u);
  }
  {
    PlayedQueue held({5});
    const auto serial = adopt(line, held);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serial->flushIo(VI_IO_OUT_BUF, 150), VI_ERROR_TMO);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
  }
  {
    PlayedQueue held({5});
    const auto serial = adopt(line, held);
    auto flush = std::async(std::launch::async,
                            [&] { return serial->flushIo(VI_IO_OUT_BUF, VI_TMO_INFINITE); });
    EXPECT_EQ(held.firstLook.get_future().wait_for(5s), std::future_status::ready);
    serial->cancel();
    ASSERT_EQ(flush.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(flush.get(), VI_ERROR_ABORT);
  }
}

// A new speed (or any line setting) is put on the port only once what was
// written before has left it: "change your speed" reaches the instrument
// whole at the old speed. A line that never lets the bytes go keeps its
// settings, within a bound.
TEST(SerialLine, LineSettingsChangeAfterPendingOutputHasLeft) {
  PseudoTerminal line;
  {
    PlayedQueue queue({3, 2, 1, 0});
    const auto serial = adopt(line, queue);
    ASSERT_EQ(serial->setAttribute(VI_ATTR_ASRL_BAUD, 115200), VI_SUCCESS);
    EXPECT_EQ(queue.speeds, (std::vector<speed_t>{B9600, B9600, B9600, B9600}));
    const termios t = settingsOf(line);
    EXPECT_EQ(cfgetospeed(&t), B115200);
  }
  {
    PlayedQueue held({0, 1});
    const auto serial = adopt(line, held);
    ASSERT_EQ(serial->setAttribute(VI_ATTR_ASRL_BAUD, 921600), VI_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serial->setAttribute(VI_ATTR_ASRL_BAUD, 115200), VI_ERROR_TMO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_GT(held.looks, 2u);
    const termios t = settingsOf(line);
    EXPECT_EQ(cfgetospeed(&t), B921600);
    ViUInt32 baud = 0;
    ASSERT_EQ(serial->getAttribute(VI_ATTR_ASRL_BAUD, &baud), VI_SUCCESS);
    EXPECT_EQ(baud, 921600u);
  }
}

// The status poll's query ends with the session's termination character,
// as the instrument's replies do.
TEST(SerialLine, StatusPollEndsWithTheTerminationCharacter) {
  PseudoTerminal line;
  SerialSession s(line);
  ASSERT_EQ(viSetAttribute(s.vi, VI_ATTR_TERMCHAR, '\r'), VI_SUCCESS);
  auto instrument = std::async(std::launch::async, [&] {
    const std::string query = line.receive(6);
    line.send("+32\r");
    return query;
  });
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(s.vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 32);
  EXPECT_EQ(instrument.get(), "*STB?\r");
}

// Terminals that stand for something other than a line to an instrument
// are no serial resource: opening /dev/ptmx would make a pseudo-terminal,
// /dev/tty is whatever terminal the process runs in.
TEST(SerialLine, OnlyLinesToAnInstrumentAreSerialResources) {
  PseudoTerminal line;
  EXPECT_TRUE(visa::isTerminalDevice(line.path()));
  for (const char* path : {"/dev/tty", "/dev/ptmx", "/dev/console", "/dev/tty0", "/dev/null"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(visa::isTerminalDevice(path));
    ViSession rm = VI_NULL, vi = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    EXPECT_EQ(viOpen(rm, (std::string("ASRL") + path + "::INSTR").c_str(), VI_NO_LOCK, 0, &vi),
              VI_ERROR_RSRC_NFOUND);
    viClose(rm);
  }
}

}  // namespace
}  // namespace benchfw::test
