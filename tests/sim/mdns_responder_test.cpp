// The multicast DNS responder on a network: veth interfaces in a private
// network namespace, queries sent to 224.0.0.251 (or ff02::fb) port 5353
// as bytes written out here. Who gets the answer (one-shot querier, QU,
// multicast), the exact reply of the built simulator, silence for what is
// not its own, malformed input, and several responders sharing the port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "private_network.h"
#include "programs.h"
#include "scratch_dir.h"
#include "sim/core/instrument.h"
#include "sim/fronts/mdns/mdns_responder.h"
#include "wire/mdns.h"

namespace benchfw::sim {
namespace {

namespace mdns = wire::mdns;
using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes u32(std::uint32_t v) {
  return u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v));
}

// A name as DNS writes it: each label after its length, then a zero byte.
Bytes name(std::initializer_list<const char*> labels) {
  Bytes out;
  for (const char* label : labels) {
    out.push_back(static_cast<std::uint8_t>(std::strlen(label)));
    out.insert(out.end(), label, label + std::strlen(label));
  }
  out.push_back(0);
  return out;
}

// ID, flags, then the counts of questions, answers, authority and
// additional records.
Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t questions,
             std::uint16_t answers = 0, std::uint16_t additionals = 0) {
  return u16(id) + u16(flags) + u16(questions) + u16(answers) + u16(0) + u16(additionals);
}

constexpr std::uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33;
constexpr std::uint16_t kIn = 1, kQu = 0x8001;

Bytes query(std::uint16_t id, const Bytes& asked, std::uint16_t type, std::uint16_t klass = kIn) {
  return header(id, 0, 1) + asked + u16(type) + u16(klass);
}

Bytes record(const Bytes& owner, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl,
             const Bytes& data) {
  return owner + u16(type) + u16(klass) + u32(ttl) + u16(static_cast<std::uint16_t>(data.size())) +
         data;
}

struct Datagram {
  Bytes bytes;
  std::string from;
  std::string to;  // the destination address, where the socket tells it
  std::uint16_t id() const {
    return bytes.size() < 2 ? 0 : static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
  }
  bool response() const { return bytes.size() > 2 && (bytes[2] & 0x80); }
};

// A UDP socket of the test's: on `address`:`port`, every receive bounded
// by 5 s; it may share port 5353 with the responders, hear the group on
// bench0, and send its queries out of bench0.
class Socket {
 public:
  Socket(const char* address, std::uint16_t port) {
    SocketAddress local;
    socklen_t length = 0;
    parseAddress(address, port, &local, &length);
    family_ = local.any.sa_family;
    fd_ = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    timeval bound{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const int index = static_cast<int>(if_nametoindex("bench0"));
    if (family_ == AF_INET) {
      setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      ip_mreqn out{};
      out.imr_ifindex = index;
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    } else {
      local.v6.sin6_scope_id = static_cast<std::uint32_t>(index);
      setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    }
    ok_ = fd_ >= 0 && ::bind(fd_, &local.any, length) == 0;
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return ok_; }

  bool joinOnBench0() {
    ip_mreqn group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(if_nametoindex("bench0"));
    return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
  }
  bool send(const Bytes& bytes, const char* address = "224.0.0.251", std::uint16_t port = 5353) {
    SocketAddress to;
    socklen_t length = 0;
    parseAddress(address, port, &to, &length);
    if (to.any.sa_family == AF_INET6) to.v6.sin6_scope_id = if_nametoindex("bench0");
    return sendto(fd_, bytes.data(), bytes.size(), 0, &to.any, length) ==
           static_cast<ssize_t>(bytes.size());
  }
  std::optional<Datagram> receive() {
    Datagram got;
    got.bytes.resize(65536);
    SocketAddress from;
    iovec part{got.bytes.data(), got.bytes.size()};
    alignas(cmsghdr) unsigned char control[256];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &m, 0);
    if (n < 0) return std::nullopt;
    got.bytes.resize(static_cast<std::size_t>(n));
    got.from = addressText(from);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
      got.to = text;
    }
    return got;
  }
  // The next response, passing over queries (a socket that hears the
  // group hears the test's own).
  std::optional<Datagram> response() {
    while (auto got = receive())
      if (got->response()) return got;
    return std::nullopt;
  }

 private:
  int family_ = AF_INET;
  int fd_ = -1;
  bool ok_ = false;
};

// One simulator's instrument with a responder on it, in this process.
struct Responder {
  Responder(const std::string& instance, const std::string& address)
      : instrument(InstrumentConfig{}, log),
        mdns(instrument, instance, {{"_scpi-raw._tcp", 5025}, {"_hislip._tcp", 4880}}) {
    std::string error;
    bound = mdns.bind(address, &error);
    EXPECT_TRUE(bound) << error;
    mdns.start();
    instrument.start();
    EXPECT_TRUE(instrument.waitUntilUp(std::chrono::seconds(5)));
  }
  ~Responder() {
    mdns.stop();
    instrument.stop();
  }
  DialogueLog log;
  Instrument instrument;
  MdnsResponder mdns;
  bool bound = false;
};

class MdnsNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::inPrivateNetwork())
      GTEST_SKIP() << "needs a private network namespace (tests/netns/run_in_netns.sh)";
    ASSERT_TRUE(testing_support::addVeth(
        "bench0", {"10.9.0.11/24", "10.9.0.12/24", "10.9.0.20/24", "fd00::11/64", "fd00::20/64"}));
    ASSERT_TRUE(testing_support::addVeth("other0", {"10.8.0.11/24"}));
  }
};

const Bytes kScpiRaw = name({"_scpi-raw", "_tcp", "local"});
const Bytes kInstance = name({"bench-a", "_scpi-raw", "_tcp", "local"});
const Bytes kHost = name({"bench-a", "local"});

// The built simulator with --mdns bench-a, asked by a one-shot resolver
// (a port other than 5353) for the raw socket's service: a unicast reply
// from the simulator's address and port 5353, the query's ID and question,
// flags 0x8400 (response, authoritative), the PTR record and, as
// additional records, SRV, TXT and A, without cache-flush bits and with a
// TTL of 10 s. Its log has the line.
TEST_F(MdnsNetwork, OneShotQueryGetsTheBuiltSimulatorsRecords) {
  test::ScratchDir dir("mdns");
  test::Simulator sim(dir.path(), {"--listen", "10.9.0.11", "--port", "5025", "--vxi11", "--hislip",
                                   "--mdns", "bench-a"});
  ASSERT_FALSE(sim.resource().empty()) << sim.errors();
  Socket client("10.9.0.20", 0);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(query(0x1234, kScpiRaw, kPtr)));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->from, "10.9.0.11:5353");
  const Bytes expected =
      header(0x1234, 0x8400, 1, 1, 3) + kScpiRaw + u16(kPtr) + u16(kIn) +
      record(kScpiRaw, kPtr, kIn, 10, kInstance) +
      record(kInstance, kSrv, kIn, 10, u16(0) + u16(0) + u16(5025) + kHost) +
      record(kInstance, kTxt, kIn, 10, Bytes{9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1'}) +
      record(kHost, kA, kIn, 10, Bytes{10, 9, 0, 11});
  EXPECT_EQ(reply->bytes, expected);
  EXPECT_NE(sim.log().find("mdns <- 10.9.0.20:"), std::string::npos) << sim.log();
  EXPECT_NE(sim.log().find("one-shot \"_scpi-raw._tcp.local\" PTR; -> 10.9.0.20:"),
            std::string::npos)
      << sim.log();
}

// Who gets the answer: a one-shot querier and a question with the QU bit
// by unicast to the source, a query sent to the simulator's own address
// by unicast, any other query by multicast to 224.0.0.251:5353.
TEST_F(MdnsNetwork, TheAnswerGoesWhereTheQueryAsks) {
  Responder responder("bench-a", "10.9.0.11");
  ASSERT_TRUE(responder.bound);
  Socket peer("10.9.0.20", 5353);  // a responder of its own, which asks too
  Socket group("224.0.0.251", 5353);
  Socket oneShot("10.9.0.20", 0);
  ASSERT_TRUE(peer.ok() && group.ok() && oneShot.ok());
  ASSERT_TRUE(group.joinOnBench0());
  const struct {
    const char* name;
    Socket& from;
    const char* to;
    std::uint16_t klass;
    Socket& hears;
    const char* expectedTo;
  } cases[] = {
      {"OneShot", oneShot, "224.0.0.251", kIn, oneShot, ""},
      {"QuestionAsksUnicast", peer, "224.0.0.251", kQu, peer, "10.9.0.20"},
      {"SentToTheAddress", peer, "10.9.0.11", kIn, peer, "10.9.0.20"},
      {"Multicast", peer, "224.0.0.251", kIn, group, "224.0.0.251"},
  };
  std::uint16_t id = 0x100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.from.send(query(++id, kHost, kA, c.klass), c.to));
    const auto reply = c.hears.response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, "10.9.0.11:5353");
    if (*c.expectedTo) {
      EXPECT_EQ(reply->to, c.expectedTo);
    }
    mdns::Message decoded;
    ASSERT_TRUE(mdns::decode(reply->bytes, &decoded));
    EXPECT_EQ(decoded.flags, 0x8400);
    ASSERT_EQ(decoded.answers.size(), 1u);
    EXPECT_EQ(decoded.answers[0].address, (Bytes{10, 9, 0, 11}));
    // Only a one-shot querier gets its ID back.
    EXPECT_EQ(decoded.id, &c.from == &oneShot ? id : std::uint16_t{0});
  }
}

// Nothing is answered that is not a standard query for one of its names,
// and nothing it is sent stops it: after all of these, the first reply is
// the one to the last query.
TEST_F(MdnsNetwork, SilentForWhatIsNotItsOwnAndSurvivesMalformedInput) {
  Responder responder("bench-a", "10.9.0.11");
  ASSERT_TRUE(responder.bound);
  Socket client("10.9.0.20", 0);
  ASSERT_TRUE(client.ok());
  const Bytes garbage[] = {
      {},
      {0x12, 0x34, 0x00},
      header(1, 0, 1),                                           // a question short
      header(2, 0, 1) + Bytes{0xC0, 0x0C} + u16(kA) + u16(kIn),  // a name pointing at itself
      header(3, 0, 1) + Bytes{0x3F, 'b'},                        // a label past the end
      header(4, 0, 1) + name({"bench-a", "local"}),              // no type nor class
      header(5, 0x8400, 1, 1) + kHost + u16(kA) + u16(kIn) +     // a response, question and all
          record(kHost, kA, kIn, 120, Bytes{10, 9, 0, 99}),
      header(6, 0x0800, 1) + kHost + u16(kA) + u16(kIn),  // opcode 1
      query(7, name({"_http", "_tcp", "local"}), kPtr),
      query(8, name({"bench-b", "local"}), kA),
      query(9, name({"bench-a", "_vxi-11", "_tcp", "local"}), kSrv),  // a service it does not serve
      query(10, kHost, 15),                                           // MX
  };
  for (const Bytes& datagram : garbage) ASSERT_TRUE(client.send(datagram));
  ASSERT_TRUE(client.send(query(0x7777, kHost, kAaaa)) && client.send(query(0x7778, kHost, kA)));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), 0x7778) << "an answer to something it should have passed over";
}

// Several simulators on one machine share port 5353: each on bench0
// answers from its own address with its own records; the one on another
// interface never hears bench0's query.
TEST_F(MdnsNetwork, SeveralSimulatorsShareThePort) {
  Responder a("bench-a", "10.9.0.11");
  Responder b("bench-b", "10.9.0.12");
  Responder elsewhere("bench-c", "10.8.0.11");
  ASSERT_TRUE(a.bound && b.bound && elsewhere.bound);
  Socket client("10.9.0.20", 0);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(query(0x42, kScpiRaw, kPtr)));
  std::map<std::string, std::string> instances;
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.receive();
    ASSERT_TRUE(reply) << "only " << instances.size() << " replies";
    mdns::Message decoded;
    ASSERT_TRUE(mdns::decode(reply->bytes, &decoded));
    ASSERT_EQ(decoded.answers.size(), 1u);
    ASSERT_EQ(decoded.additionals.size(), 3u);
    const auto& address = decoded.additionals[2].address;
    ASSERT_EQ(address.size(), 4u);
    const std::string text = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                             std::to_string(address[2]) + "." + std::to_string(address[3]);
    EXPECT_EQ(reply->from, text + ":5353");
    instances[text] = mdns::toText(decoded.answers[0].target);
  }
  const std::map<std::string, std::string> expected = {
      {"10.9.0.11", "bench-a._scpi-raw._tcp.local"}, {"10.9.0.12", "bench-b._scpi-raw._tcp.local"}};
  EXPECT_EQ(instances, expected);
  // Asked at its own address, the third answers that first: an answer to
  // bench0's query would have come before.
  ASSERT_TRUE(client.send(query(0x43, name({"bench-c", "local"}), kA), "10.8.0.11"));
  const auto next = client.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id(), 0x43);
  EXPECT_EQ(next->from, "10.8.0.11:5353");
}

// Bound to an IPv6 address, the simulator answers on ff02::fb with its
// AAAA record, from its own address.
TEST_F(MdnsNetwork, AnswersOverIpv6) {
  Responder responder("bench-a", "fd00::11");
  ASSERT_TRUE(responder.bound);
  Socket client("fd00::20", 0);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(query(0x66, kHost, kAaaa), "ff02::fb"));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->from, "[fd00::11]:5353");
  const Bytes expected =
      header(0x66, 0x8400, 1, 1) + kHost + u16(kAaaa) + u16(kIn) +
      record(kHost, kAaaa, kIn, 10, Bytes{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11});
  EXPECT_EQ(reply->bytes, expected);
}

}  // namespace
}  // namespace benchfw::sim
