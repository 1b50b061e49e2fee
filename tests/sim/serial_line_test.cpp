// The serial line on a pseudo-terminal: a dialogue at the simulated line
// speed, a restart that hangs the line up and brings it back on the same
// path, and a fault that hangs it up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "sim/core/instrument.h"
#include "sim/fronts/serial/serial_front.h"
#include "sim_test_support.h"

namespace benchfw::sim {
namespace {

using namespace std::chrono_literals;

// A client on the line's slave side, raw, with bounded reads.
class LineClient {
 public:
  explicit LineClient(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool opened() const { return fd_ >= 0; }
  void send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ASSERT_GT(::poll(&p, 1, 10000), 0) << "the line takes nothing";
      }
    }
  }
  // One line with its line feed; "<hung up>" when the line hung up,
  // "<silent>" when nothing came within the bound. (Raw with VMIN 1, a
  // read finds nothing as EAGAIN; 0 bytes is the end of a hung-up line.)
  std::string line(std::chrono::milliseconds bound = 5s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      char c;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) {
        out += c;
        if (c == '\n') return out;
        continue;
      }
      if (n == 0 || errno == EIO) return out + "<hung up>";
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        return out + "<silent>";
      }
    }
  }

 private:
  int fd_;
};

class SerialLine : public testing::Test {
 protected:
  void start(InstrumentConfig config, std::uint32_t baud) {
    instrument_.emplace(config, log_);
    front_.emplace(*instrument_, baud);
    std::string error;
    ASSERT_TRUE(front_->open(&error)) << error;
    ASSERT_TRUE(testing_support::startRunning(*instrument_, *front_));
  }
  void TearDown() override {
    if (instrument_) testing_support::stopRunning(*instrument_, *front_);
  }

  DialogueLog log_;
  std::optional<Instrument> instrument_;
  std::optional<SerialFront> front_;
};

TEST_F(SerialLine, RestartHangsUpAndComesBackOnTheSamePath) {
  InstrumentConfig config;
  config.restartTime = 1s;
  start(config, 0);
  const std::string path = front_->path();
  {
    LineClient c(path);
    ASSERT_TRUE(c.opened());
    c.send("*IDN?;:DIAG:HW:HOST:FW:MAIN?\n");
    EXPECT_EQ(c.line(), "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0;1\n");
    c.send(":DIAG:HW:HOST:REB:SUB\n");
    EXPECT_EQ(c.line(), front_->hangsUp() ? "<hung up>" : "<silent>");
  }
  // While the instrument restarts the line opens, but nobody answers.
  {
    LineClient down(path);
    ASSERT_TRUE(down.opened());
    down.send("*OPC?\n");
    EXPECT_EQ(down.line(300ms), "<silent>");
  }
  ASSERT_TRUE(instrument_->waitUntilUp(10s));
  LineClient again(path);
  ASSERT_TRUE(again.opened());
  again.send(":DIAG:HW:HOST:FW:MAIN?\n");
  EXPECT_EQ(again.line(), "0\n");
  EXPECT_EQ(front_->path(), path);
}

// Bytes cross at baud / 10 per second each way: a message and its reply of
// 960 bytes in all take a second at 9600 baud (unpaced, they do not).
TEST_F(SerialLine, LineSpeedIsSimulated) {
  start({}, 9600);
  LineClient c(front_->path());
  ASSERT_TRUE(c.opened());
  const std::string reply = "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n";
  const std::string message = std::string(960 - 6 - reply.size(), ' ') + "*IDN?\n";
  const auto start = std::chrono::steady_clock::now();
  c.send(message);
  EXPECT_EQ(c.line(), reply);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 950ms);  // less the burst a quiet line may catch up
  EXPECT_LT(took, 5s);
}

// A fault that drops the client hangs the line up; the next client on the
// line finds the instrument as usual.
TEST_F(SerialLine, FaultsHangTheLineUp) {
  InstrumentConfig config;
  config.faults.resetAfter[CommandId::idnQuery] = 1;
  start(config, 0);
  {
    LineClient c(front_->path());
    c.send("*IDN?\n");
    EXPECT_EQ(c.line(), front_->hangsUp() ? "<hung up>" : "<silent>");
  }
  // (What a client sends in the very instant of the hang-up is lost with
  // what was in flight: it is asked again until answered.)
  LineClient next(front_->path());
  EXPECT_TRUE(testing_support::connectWithin(5s, [&] {
    next.send("*OPC?\n");
    return next.line(200ms) == "1\n";
  }));
  next.send("*IDN?\n");
  EXPECT_EQ(next.line(), "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n");
}

}  // namespace
}  // namespace benchfw::sim
