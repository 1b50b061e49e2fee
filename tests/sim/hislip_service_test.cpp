// The simulator's HiSLIP service answering a client that breaks the
// protocol: the Error that lets the session go on, the FatalError after
// which the service hangs up, each with the code a client acts on. The
// client here is raw bytes, written from the standard's numbers rather
// than from wire/hislip.h, so that a misreading there cannot be mirrored.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hislip_frame.h"
#include "sim/core/dialogue_log.h"
#include "sim/core/instrument.h"
#include "sim/fronts/hislip/hislip_server.h"
#include "sim_test_support.h"

namespace benchfw::sim {
namespace {

// IVI-6.1 HiSLIP 1.0, "Message Type Value Definitions".
constexpr std::uint8_t kInitialize = 0;
constexpr std::uint8_t kInitializeResponse = 1;
constexpr std::uint8_t kFatalError = 2;
constexpr std::uint8_t kError = 3;
constexpr std::uint8_t kAsyncLock = 4;
constexpr std::uint8_t kDataEnd = 7;
constexpr std::uint8_t kAsyncInitialize = 17;
constexpr std::uint8_t kAsyncInitializeResponse = 18;
constexpr std::uint8_t kAsyncStatusQuery = 21;
constexpr std::uint8_t kAsyncStatusResponse = 22;
// No version defines 100; 128 to 255 are the vendors'.
constexpr std::uint8_t kUndefinedType = 100;
constexpr std::uint8_t kVendorType = 0x80;

// IVI-6.1, the FatalError code table: 0 unidentified error, 2 attempt to
// use a connection without both channels established, 3 invalid
// initialization sequence; 1 poorly formed message header.
constexpr std::uint8_t kFatalUnidentified = 0;
constexpr std::uint8_t kFatalPoorlyFormedHeader = 1;
constexpr std::uint8_t kFatalChannelsNotEstablished = 2;
constexpr std::uint8_t kFatalInvalidInitialization = 3;
// IVI-6.1, the Error code table: 1 unrecognized message type, 3
// unrecognized vendor-defined message, 4 message too large.
constexpr std::uint8_t kErrorUnrecognizedType = 1;
constexpr std::uint8_t kErrorUnrecognizedVendor = 3;
constexpr std::uint8_t kErrorTooLarge = 4;

// IVI-6.1 message IDs: the client's first is 0xffffff00.
constexpr std::uint32_t kFirstId = 0xFFFFFF00u;

using test::hislipFrame;

struct Reply {
  std::uint8_t type = 0;
  std::uint8_t control = 0;
  std::uint32_t parameter = 0;
  std::string payload;
};

// One connection to the service; every receive is bounded (5 s).
class Channel {
 public:
  ~Channel() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connectTo(std::uint16_t port) { return testing_support::connectLoopback(&fd_, port); }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next message; nothing when the service hung up (or fell silent).
  std::optional<Reply> next() {
    std::string head;
    if (!receive(16, &head) || head[0] != 'H' || head[1] != 'S') return std::nullopt;
    Reply r;
    r.type = static_cast<std::uint8_t>(head[2]);
    r.control = static_cast<std::uint8_t>(head[3]);
    for (int i = 4; i < 8; ++i)
      r.parameter = (r.parameter << 8) | static_cast<std::uint8_t>(head[i]);
    std::uint64_t length = 0;
    for (int i = 8; i < 16; ++i) length = (length << 8) | static_cast<std::uint8_t>(head[i]);
    if (length > 4096 || !receive(static_cast<std::size_t>(length), &r.payload))
      return std::nullopt;
    return r;
  }
  // True once the service has closed the connection.
  bool closedByPeer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  bool receive(std::size_t size, std::string* out) {
    out->assign(size, '\0');
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::recv(fd_, out->data() + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
};

class HislipService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    const std::string logPath = ::testing::TempDir() + "hislip-service.log";
    ASSERT_TRUE(log_.open(logPath, &error)) << error;
    InstrumentConfig config;
    instrument_.emplace(config, log_);
    HislipOptions options;
    options.port = 0;
    options.maxMessage = 4096;
    server_.emplace(*instrument_, options);
    ASSERT_TRUE(server_->bind("127.0.0.1", &error)) << error;
    ASSERT_TRUE(testing_support::startRunning(*instrument_, *server_));
  }
  void TearDown() override {
    if (server_) testing_support::stopRunning(*instrument_, *server_);
  }
  // Initialize on the synchronous channel; the session ID it was given.
  std::uint16_t initialize(Channel& sync) {
    EXPECT_TRUE(testing_support::connectWithin(std::chrono::seconds(5),
                                               [&] { return sync.connectTo(server_->port()); }));
    // Version 1.0, vendor "ZZ", sub-address hislip0.
    EXPECT_TRUE(sync.send(hislipFrame(kInitialize, 0, 0x01005A5A, "hislip0")));
    const std::optional<Reply> r = sync.next();
    EXPECT_TRUE(r && r->type == kInitializeResponse);
    return r ? static_cast<std::uint16_t>(r->parameter & 0xFFFF) : 0;
  }
  void attachAsync(Channel& async, std::uint16_t session) {
    ASSERT_TRUE(async.connectTo(server_->port()));
    ASSERT_TRUE(async.send(hislipFrame(kAsyncInitialize, 0, session)));
    const std::optional<Reply> r = async.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, kAsyncInitializeResponse);
  }

  DialogueLog log_;
  std::optional<Instrument> instrument_;
  std::optional<HislipServer> server_;
};

// A message the instrument does not know is answered with Error on the
// channel it came on, and the session goes on: the next query on either
// channel is answered. Data longer than the instrument's maximum message
// size (4096 here) is refused the same way.
TEST_F(HislipService, ErrorsLeaveTheSessionUsable) {
  struct Case {
    const char* name;
    bool onAsync;
    std::string message;
    std::uint8_t code;
  } cases[] = {
      {"undefined type, synchronous channel", false, hislipFrame(kUndefinedType, 0, 0, "xyz"),
       kErrorUnrecognizedType},
      {"vendor type, synchronous channel", false, hislipFrame(kVendorType, 0, 0),
       kErrorUnrecognizedVendor},
      {"undefined type, asynchronous channel", true, hislipFrame(kUndefinedType, 0, 0, "xyz"),
       kErrorUnrecognizedType},
      {"vendor type, asynchronous channel", true, hislipFrame(kVendorType, 0, 0),
       kErrorUnrecognizedVendor},
      {"data past the maximum message size", false,
       hislipFrame(kDataEnd, 0, kFirstId, std::string(4097, ' ')), kErrorTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel sync, async;
    const std::uint16_t session = initialize(sync);
    attachAsync(async, session);
    Channel& channel = c.onAsync ? async : sync;
    ASSERT_TRUE(channel.send(c.message));
    const std::optional<Reply> error = channel.next();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->type, kError);
    EXPECT_EQ(error->control, c.code);
    EXPECT_FALSE(error->payload.empty()) << "an Error carries a text";
    // Still the same session, both channels.
    // The query names the last message sent, which the refused Data was.
    const std::uint32_t last = c.code == kErrorTooLarge ? kFirstId : kFirstId - 2;
    ASSERT_TRUE(async.send(hislipFrame(kAsyncStatusQuery, 0, last)));
    const std::optional<Reply> status = async.next();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->type, kAsyncStatusResponse);
    const std::uint32_t id = c.code == kErrorTooLarge ? kFirstId + 2 : kFirstId;
    ASSERT_TRUE(sync.send(hislipFrame(kDataEnd, 0, id, "*IDN?\n")));
    const std::optional<Reply> reply = sync.next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, kDataEnd);
    EXPECT_EQ(reply->parameter, id);
    EXPECT_EQ(reply->payload.rfind("BENCHLAB,", 0), 0u) << reply->payload;
  }
}

// What the instrument cannot go on from gets a FatalError with its code,
// and the connection is closed.
TEST_F(HislipService, FatalErrorsEndTheConnection) {
  struct Case {
    const char* name;
    // Sets the channels up as far as the case needs; returns the channel
    // and the bytes that break the protocol.
    std::function<Channel&(Channel& sync, Channel& async, std::string* bytes)> setUp;
    std::uint8_t code;
  } cases[] = {
      {"data before the asynchronous channel",
       [&](Channel& sync, Channel&, std::string* bytes) -> Channel& {
         initialize(sync);
         *bytes = hislipFrame(kDataEnd, 0, kFirstId, "*IDN?\n");
         return sync;
       },
       kFatalChannelsNotEstablished},
      {"AsyncInitialize for a session that does not exist",
       [&](Channel& sync, Channel& async, std::string* bytes) -> Channel& {
         const std::uint16_t session = initialize(sync);
         EXPECT_TRUE(async.connectTo(server_->port()));
         *bytes = hislipFrame(kAsyncInitialize, 0, static_cast<std::uint16_t>(session + 1000));
         return async;
       },
       kFatalInvalidInitialization},
      {"a first message that is not Initialize",
       [&](Channel& sync, Channel&, std::string* bytes) -> Channel& {
         EXPECT_TRUE(sync.connectTo(server_->port()));
         *bytes = hislipFrame(kDataEnd, 0, kFirstId, "*IDN?\n");
         return sync;
       },
       kFatalInvalidInitialization},
      {"a header that does not begin with HS",
       [&](Channel& sync, Channel& async, std::string* bytes) -> Channel& {
         attachAsync(async, initialize(sync));
         *bytes = "XS" + hislipFrame(kDataEnd, 0, kFirstId).substr(2);
         return sync;
       },
       kFatalPoorlyFormedHeader},
      {"a control payload too long to be one",
       [&](Channel& sync, Channel& async, std::string* bytes) -> Channel& {
         attachAsync(async, initialize(sync));
         *bytes = hislipFrame(kAsyncLock, 1, 100, "", 64 * 1024 + 1);
         return async;
       },
       kFatalUnidentified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel sync, async;
    std::string bytes;
    Channel& channel = c.setUp(sync, async, &bytes);
    ASSERT_TRUE(channel.send(bytes));
    const std::optional<Reply> fatal = channel.next();
    ASSERT_TRUE(fatal.has_value());
    EXPECT_EQ(fatal->type, kFatalError);
    EXPECT_EQ(fatal->control, c.code);
    EXPECT_FALSE(fatal->payload.empty()) << "a FatalError carries a text";
    EXPECT_TRUE(channel.closedByPeer());
  }
}

}  // namespace
}  // namespace benchfw::sim
