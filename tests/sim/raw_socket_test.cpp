// The raw socket transport over loopback: a dialogue, and a restart that
// drops the client, refuses it while down and serves it again after; the
// limits on clients, and running out of descriptors or threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "sim/core/instrument.h"
#include "sim/fronts/raw_socket/raw_socket_server.h"
#include "sim_test_support.h"

namespace benchfw::sim {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client whose every receive is bounded.
class Client {
 public:
  // False when the connection is refused.
  bool connectTo(std::uint16_t port) { return testing_support::connectLoopback(&fd_, port); }
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { disconnect(); }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // One line with its line feed; "<closed>" at end of stream, "<silent>"
  // when nothing came for 5 s.
  std::string line() {
    std::string out;
    char c;
    while (true) {
      const ssize_t n = recv(fd_, &c, 1, 0);
      if (n == 0) return out + "<closed>";
      if (n < 0) return out + (errno == EAGAIN ? "<silent>" : "<closed>");
      out += c;
      if (c == '\n') return out;
    }
  }

 private:
  int fd_ = -1;
};

bool connectWithin(Client& client, std::uint16_t port) {
  return testing_support::connectWithin(5s, [&] { return client.connectTo(port); });
}

// A raw socket server whose accept and thread start fail on demand, the
// way they do when the process runs out of descriptors or threads.
class StarvedServer : public RawSocketServer {
 public:
  using RawSocketServer::RawSocketServer;
  ~StarvedServer() override { stop(); }

  std::atomic<int> acceptError{0};  // errno for accept; 0: accept works
  std::atomic<bool> noThreads{false};
  std::atomic<int> acceptCalls{0};

 private:
  int acceptConnection(int fd, SocketAddress* peer, socklen_t* length) override {
    ++acceptCalls;
    if (const int error = acceptError) {
      errno = error;
      return -1;
    }
    return RawSocketServer::acceptConnection(fd, peer, length);
  }
  std::thread startConnectionThread(std::function<void()> body) override {
    if (noThreads) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return RawSocketServer::startConnectionThread(std::move(body));
  }
};

class RawSocket : public testing::Test {
 protected:
  void start(InstrumentConfig config = {}) {
    const std::string logPath =
        testing::TempDir() + testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::string error;
    ASSERT_TRUE(log_.open(logPath, &error)) << error;
    logPath_ = logPath;
    instrument_.emplace(config, log_);
    server_.emplace(*instrument_);
    ASSERT_TRUE(server_->bind("127.0.0.1", 0, &error)) << error;
    ASSERT_NE(server_->port(), 0);
    ASSERT_TRUE(testing_support::startRunning(*instrument_, *server_));
  }
  void TearDown() override {
    if (!instrument_) return;
    testing_support::stopRunning(*instrument_, *server_);
    std::remove(logPath_.c_str());
  }
  std::uint16_t port() const { return server_->port(); }
  // How many lines of the log contain `text`, once one does (the log may
  // follow what a client sees by a moment), or 0 after 5 s.
  int logged(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      std::ifstream in(logPath_);
      int count = 0;
      for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
      if (count > 0 || std::chrono::steady_clock::now() >= deadline) return count;
      std::this_thread::sleep_for(10ms);
    }
  }
  // A client that gets an answer, once one can (within a bound).
  bool served(Client& c) {
    return testing_support::connectWithin(5s, [&] {
      if (!c.connectTo(port())) return false;
      c.send("*OPC?\n");
      return c.line() == "1\n";
    });
  }

  DialogueLog log_;
  std::string logPath_;
  std::optional<Instrument> instrument_;
  std::optional<StarvedServer> server_;
};

TEST_F(RawSocket, RestartDropsRefusesAndComesBack) {
  // Long enough that no stall of this thread lets the instrument come back
  // before the refusal is seen.
  InstrumentConfig config;
  config.restartTime = 5s;
  start(config);
  Instrument& instrument = *instrument_;

  {
    Client c;
    ASSERT_TRUE(connectWithin(c, port()));
    c.send("*IDN?;:DIAG:HW:HOST:FW:MAIN?\n*STB?\n");
    EXPECT_EQ(c.line(), "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0;1\n");
    EXPECT_EQ(c.line(), "0\n");
    c.send(":DIAG:HW:HOST:REB:SUB\n");
    EXPECT_EQ(c.line(), "<closed>");
  }
  // By the time the connection dropped, the port refuses.
  Client refused;
  EXPECT_FALSE(refused.connectTo(port()));

  ASSERT_TRUE(instrument.waitUntilUp(30s));
  Client again;
  ASSERT_TRUE(connectWithin(again, port()));
  again.send(":DIAG:HW:HOST:FW:MAIN?\n");
  EXPECT_EQ(again.line(), "0\n");
}

// A client beyond the cap is closed at once; its place comes free when a
// served client leaves.
TEST_F(RawSocket, ClientsBeyondTheCapAreClosedAtOnce) {
  InstrumentConfig config;
  config.maxClients = 2;
  start(config);
  Client a, b;
  ASSERT_TRUE(served(a));
  ASSERT_TRUE(served(b));
  Client third;
  ASSERT_TRUE(connectWithin(third, port()));
  third.send("*OPC?\n");
  EXPECT_EQ(third.line(), "<closed>");
  EXPECT_EQ(logged("refused a connection from 127.0.0.1:"), 1);

  a.disconnect();
  Client fourth;
  EXPECT_TRUE(served(fourth)) << "a's place is free again";
  b.send("*OPC?\n");
  EXPECT_EQ(b.line(), "1\n") << "the others are served as before";
}

// Silence closes a connection after the idle time-out, but not while the
// instrument is still working on the client's response.
TEST_F(RawSocket, QuietConnectionsCloseButWaitingOnesStay) {
  InstrumentConfig config;
  config.idleTimeout = 1s;
  config.faults.opcDelay = 3s;
  start(config);
  Client waiting, quiet;
  ASSERT_TRUE(connectWithin(waiting, port()));
  waiting.send("*OPC?\n");
  ASSERT_TRUE(connectWithin(quiet, port()));
  EXPECT_EQ(waiting.line(), "1\n") << "answered after 3 s, well past the idle time-out";
  EXPECT_EQ(quiet.line(), "<closed>");
  EXPECT_EQ(logged("connection closed: idle for 1000 ms"), 1);
}

// Without a thread for it, a client is turned away and the simulator goes
// on; once threads can be had again, clients are served.
TEST_F(RawSocket, AClientWithoutAThreadIsRefusedNotFatal) {
  start();
  server_->noThreads = true;
  Client refused;
  ASSERT_TRUE(connectWithin(refused, port()));
  EXPECT_EQ(refused.line(), "<closed>");
  EXPECT_EQ(logged("cannot start its thread"), 1);

  server_->noThreads = false;
  Client c;
  EXPECT_TRUE(served(c));
}

// accept failing for want of descriptors leaves the client queued and the
// port readable: the acceptor pauses between tries instead of spinning,
// says so once, and takes the client once accept works again.
TEST_F(RawSocket, AcceptOutOfDescriptorsBacksOffAndRecovers) {
  start();
  server_->acceptError = EMFILE;
  Client waiting;
  ASSERT_TRUE(connectWithin(waiting, port()));
  waiting.send("*OPC?\n");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server_->acceptCalls == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const int first = server_->acceptCalls;
  std::this_thread::sleep_for(1s);
  // A pause of a fifth of a second between tries: a handful in a second,
  // where a spinning acceptor makes many thousands.
  EXPECT_LE(server_->acceptCalls - first, 20);
  EXPECT_EQ(logged("cannot accept connections: Too many open files"), 1);

  server_->acceptError = 0;
  EXPECT_EQ(waiting.line(), "1\n");
}

}  // namespace
}  // namespace benchfw::sim
