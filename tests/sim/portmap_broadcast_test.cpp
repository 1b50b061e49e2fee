// The portmapper heard by broadcast: a client that looks for instruments
// sends GETPORT to its network's broadcast address (or 255.255.255.255)
// and learns each instrument's address from the reply's source. Three
// simulators in a private network namespace: two on addresses of one
// interface, one on another interface that must stay silent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "private_network.h"
#include "sim/core/instrument.h"
#include "sim/fronts/vxi11/vxi11_server.h"
#include "sim_test_support.h"

namespace benchfw::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (const std::uint32_t v : values)
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}

// An ONC RPC call (message type 0, RPC version 2, no credentials) of
// portmapper version 2's GETPORT (procedure 3) asking where the VXI-11
// core channel (0x0607AF, version 1) listens over TCP (protocol 6).
Bytes getPort(std::uint32_t xid, std::uint32_t program = 100000) {
  return words({xid, 0, 2, program, 2, 3, 0, 0, 0, 0, 0x0607AF, 1, 6, 0});
}

// The accepted reply: message type 1, MSG_ACCEPTED, no verifier, SUCCESS,
// the port.
Bytes getPortReply(std::uint32_t xid, std::uint16_t port) {
  return words({xid, 1, 0, 0, 0, 0, port});
}

struct Datagram {
  Bytes bytes;
  std::string from;  // "10.9.0.11:111"
};

// A UDP socket on one address that may send to broadcast addresses, every
// receive bounded by 5 s.
class Client {
 public:
  explicit Client(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    timeval bound{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ready() const { return fd_ >= 0 && bound_; }

  bool send(const Bytes& bytes, const char* address, std::uint16_t port = 111) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
  }
  std::optional<Datagram> receive() {
    Datagram got;
    got.bytes.resize(65536);
    SocketAddress from;
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, got.bytes.data(), got.bytes.size(), 0, &from.any, &length);
    if (n < 0) return std::nullopt;
    got.bytes.resize(static_cast<std::size_t>(n));
    got.from = addressText(from);
    return got;
  }
  // Every reply that comes before the one to `xid` (sent last, to
  // `address`): what the simulators answered to the datagrams before it.
  std::vector<Datagram> repliesBefore(std::uint32_t xid, const char* address) {
    std::vector<Datagram> before;
    if (!send(getPort(xid), address)) return before;
    while (auto got = receive()) {
      if (got->bytes.size() >= 4 &&
          words({xid}) == Bytes(got->bytes.begin(), got->bytes.begin() + 4))
        return before;
      before.push_back(*got);
    }
    ADD_FAILURE() << "no reply to the last call, from " << address;
    return before;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

struct Simulated {
  explicit Simulated(InstrumentConfig config) : instrument(config, log) {}
  DialogueLog log;
  Instrument instrument;
  std::optional<Vxi11Server> server;
};

class PortmapBroadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::inPrivateNetwork())
      GTEST_SKIP() << "needs a private network namespace (tests/netns/run_in_netns.sh)";
    ASSERT_TRUE(
        testing_support::addVeth("bench0", {"10.9.0.11/24", "10.9.0.12/24", "10.9.0.20/24"}));
    ASSERT_TRUE(testing_support::addVeth("other0", {"10.8.0.11/24"}));
    for (const char* address : {"10.9.0.11", "10.9.0.12", "10.8.0.11"}) start(address);
  }
  void TearDown() override {
    for (auto& [address, sim] : sims_) testing_support::stopRunning(sim->instrument, *sim->server);
  }
  void start(const std::string& address) {
    auto sim = std::make_unique<Simulated>(InstrumentConfig{});
    sim->server.emplace(sim->instrument, Vxi11Options{true, 111});
    std::string error;
    ASSERT_TRUE(sim->server->bind(address, &error)) << error;
    ASSERT_TRUE(testing_support::startRunning(sim->instrument, *sim->server));
    sims_[address] = std::move(sim);
  }
  std::uint16_t corePort(const std::string& address) {
    return sims_.at(address)->server->corePort();
  }

  std::map<std::string, std::unique_ptr<Simulated>> sims_;
};

// Each simulator on the interface answers once, from its own address and
// the portmapper's port, with its own core channel; the one on the other
// interface stays silent. The unicast portmappers go on answering alone.
TEST_F(PortmapBroadcast, EachSimulatorOfTheInterfaceAnswersFromItsOwnAddress) {
  Client client("10.9.0.20");
  ASSERT_TRUE(client.ready());
  std::uint32_t xid = 0x1000;
  for (const char* broadcast : {"10.9.0.255", "255.255.255.255"}) {
    SCOPED_TRACE(broadcast);
    const std::uint32_t asked = ++xid;
    ASSERT_TRUE(client.send(getPort(asked), broadcast));
    std::map<std::string, Bytes> replies;
    for (int i = 0; i < 2; ++i) {
      const auto got = client.receive();
      ASSERT_TRUE(got) << "only " << replies.size() << " replies";
      EXPECT_TRUE(replies.emplace(got->from, got->bytes).second) << "twice from " << got->from;
    }
    const std::map<std::string, Bytes> expected = {
        {"10.9.0.11:111", getPortReply(asked, corePort("10.9.0.11"))},
        {"10.9.0.12:111", getPortReply(asked, corePort("10.9.0.12"))}};
    EXPECT_EQ(replies, expected);
    // A simulator's answer to the broadcast, had it given one (or a
    // second), would come before its answer to a later call.
    for (const char* sim : {"10.8.0.11", "10.9.0.11", "10.9.0.12"})
      EXPECT_TRUE(client.repliesBefore(++xid, sim).empty()) << sim;
  }
  const std::uint32_t unicast = ++xid;
  ASSERT_TRUE(client.send(getPort(unicast), "10.9.0.12"));
  const auto only = client.receive();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->from, "10.9.0.12:111");
  EXPECT_EQ(only->bytes, getPortReply(unicast, corePort("10.9.0.12")));
  EXPECT_TRUE(client.repliesBefore(++xid, "10.9.0.11").empty());
}

// By broadcast as by unicast, a datagram that is no call to the portmapper
// gets nothing: bytes that are no RPC call, a call to the core channel's
// program, a reply.
TEST_F(PortmapBroadcast, WhatIsNoPortmapperCallGetsNothing) {
  Client client("10.9.0.20");
  ASSERT_TRUE(client.ready());
  const Bytes call = getPort(7);
  const Bytes junk[] = {
      {},
      {0x01, 0x02, 0x03},
      Bytes(call.begin(), call.begin() + 20),
      getPort(8, 0x0607AF),
      getPortReply(9, 111),
  };
  for (const Bytes& datagram : junk) ASSERT_TRUE(client.send(datagram, "10.9.0.255"));
  for (const char* sim : {"10.9.0.11", "10.9.0.12"})
    EXPECT_TRUE(client.repliesBefore(0x2000, sim).empty()) << sim;
}

}  // namespace
}  // namespace benchfw::sim
