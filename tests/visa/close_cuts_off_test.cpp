// viClose while another thread waits inside a call on a session, on every
// transport: the close returns at once and cuts the call off, which ends
// with VI_ERROR_ABORT; the handle is dead afterwards, and neither the close
// nor what a client asks before it waits for the call.
//
// The call must be inside the library when the close comes: one that
// starts after it finds no session (VI_ERROR_INV_OBJECT). So each row's
// call is one that sends a request and then waits, and its instrument says
// when that request has reached it (the bytes of a status query or a
// block, an RPC, a HiSLIP status query or Data message, a USBTMC request
// for a response, a read on the GPIB bus, a line on the serial port); the
// test closes only then. The instrument never answers; one that holds a
// connection lets go after 20 s at the latest, so that a close that does
// wait still ends.
//
// The VXI-11 row binds the portmapper's port 111, so this suite runs in a
// private network namespace (tests/netns/run_in_netns.sh); the GPIB row
// reaches its bus through the stand-in libgpib.so.0 on LD_LIBRARY_PATH.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing.h"
#include "loopback_server.h"
#include "pseudo_terminal.h"
#include "rpc_server.h"
#include "scratch_dir.h"
#include "usb_instrument.h"
#include "visa.h"
#include "wire/sim_gpib_bus.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

// How long a held instrument waits before it lets go on its own.
constexpr auto kHold = 20s;

// An instrument that takes the row's call and never answers it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string resource() const = 0;
  // Waits (bounded) until the call's request has reached the instrument.
  virtual bool awaitArrival() { return arrived_.wait(); }
  // What the instrument saw, checked once the row is over.
  virtual void checkAfterwards() {}
  void release() { released_.raise(); }

 protected:
  Signal arrived_;
  Signal released_;
};

// ---- raw socket -----------------------------------------------------------------

class SocketPeer final : public Peer {
 public:
  ~SocketPeer() override { release(); }
  std::string resource() const override { return server_.resource(); }

 private:
  LoopbackServer server_{[this](int fd) {
    readBytes(fd, 1);  // the call has begun sending
    arrived_.raise();
    released_.wait(kHold);
  }};
};

// ---- VXI-11 ---------------------------------------------------------------------

// The VXI-11 RPCL's procedure numbers (program DEVICE_CORE, 0x0607AF).
constexpr std::uint32_t kCreateLink = 10;
constexpr std::uint32_t kDeviceWrite = 11;
constexpr std::uint32_t kDeviceRead = 12;
constexpr std::uint32_t kDestroyLink = 23;

// A portmapper on 111 that names the core channel, and a core channel that
// links and leaves one procedure unanswered.
class Vxi11Peer final : public Peer {
 public:
  explicit Vxi11Peer(std::uint32_t held) : held_(held) {}
  ~Vxi11Peer() override { release(); }
  std::string resource() const override { return "TCPIP0::127.0.0.1::inst0::INSTR"; }
  void checkAfterwards() override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(std::count(procedures_.begin(), procedures_.end(), kDestroyLink), 0)
        << "destroy_link would have queued behind the unanswered call";
  }

 private:
  void serve(const RpcCall& call, RpcConnection& conn) {
    {
      std::lock_guard lock(mutex_);
      procedures_.push_back(call.header.procedure);
    }
    if (call.header.procedure == held_) {
      arrived_.raise();
      released_.wait(kHold);
      conn.close();
      return;
    }
    // create_link: no error, link 7, no abort port, 1 MiB records; the
    // rest: no error.
    const Bytes results =
        call.header.procedure == kCreateLink ? xdrWords({0, 7, 0, 1u << 20}) : xdrWords({0});
    conn.send(acceptedReply(call.header.xid, 0u, results));
  }

  const std::uint32_t held_;
  std::mutex mutex_;
  std::vector<std::uint32_t> procedures_;
  RpcServer core_{0, [this](const RpcCall& c, RpcConnection& conn) { serve(c, conn); }};
  RpcServer portmap_{111, [this](const RpcCall& c, RpcConnection& conn) {
                       conn.send(acceptedReply(c.header.xid, 0u, xdrWords({core_.port()})));
                     }};
};

// ---- HiSLIP ---------------------------------------------------------------------

// IVI-6.1 message types.
constexpr std::uint8_t kInitialize = 0x00, kInitializeResponse = 0x01, kAsyncLock = 0x04,
                       kAsyncLockResponse = 0x05, kData = 0x06, kDeviceClearComplete = 0x08,
                       kDeviceClearAcknowledge = 0x09, kAsyncMaximumMessageSize = 0x0F,
                       kAsyncInitialize = 0x11, kAsyncMaximumMessageSizeResponse = 0x10,
                       kAsyncInitializeResponse = 0x12, kAsyncDeviceClear = 0x13,
                       kAsyncStatusQuery = 0x15, kAsyncDeviceClearAcknowledge = 0x17;

// 'H' 'S', type, control code, 32-bit parameter, 64-bit payload length
// (most significant byte first), payload.
std::string hislipFrame(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                        const std::string& payload = {}) {
  std::string out = {'H', 'S', static_cast<char>(type), static_cast<char>(control)};
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(parameter >> shift);
  const std::uint64_t length = payload.size();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  return out + payload;
}

// A HiSLIP instrument in synchronized mode that answers what an open asks,
// never answers a status query, and stops reading a message after its
// first Data message.
class HislipPeer final : public Peer {
 public:
  ~HislipPeer() override { release(); }
  std::string resource() const override {
    return "TCPIP0::127.0.0.1::hislip0," + std::to_string(server_.port()) + "::INSTR";
  }

 private:
  void serve(int fd) {
    for (;;) {
      const std::string head = readBytes(fd, 16);
      if (head.size() != 16 || head[0] != 'H' || head[1] != 'S') return;
      std::uint64_t length = 0;
      for (int i = 8; i < 16; ++i) length = (length << 8) | static_cast<std::uint8_t>(head[i]);
      if (readBytes(fd, length).size() != length) return;
      switch (static_cast<std::uint8_t>(head[2])) {
        case kInitialize: sendText(fd, hislipFrame(kInitializeResponse, 0, 0x01000007)); break;
        case kAsyncInitialize:
          sendText(fd, hislipFrame(kAsyncInitializeResponse, 0, 0x5445));
          break;
        case kAsyncMaximumMessageSize:
          sendText(fd, hislipFrame(kAsyncMaximumMessageSizeResponse, 0, 0,
                                   std::string("\0\0\0\0\0\x10\0\0", 8)));
          break;
        case kAsyncLock: sendText(fd, hislipFrame(kAsyncLockResponse, 1, 0)); break;
        case kAsyncDeviceClear:
          sendText(fd, hislipFrame(kAsyncDeviceClearAcknowledge, 0, 0));
          break;
        case kDeviceClearComplete: sendText(fd, hislipFrame(kDeviceClearAcknowledge, 0, 0)); break;
        case kAsyncStatusQuery: arrived_.raise(); break;  // and no answer, ever
        case kData:
          arrived_.raise();
          released_.wait(kHold);
          return;
        default: break;
      }
    }
  }

  LoopbackServer server_{[this](int fd) { serve(fd); }};
};

// ---- USBTMC ---------------------------------------------------------------------

// The simulated USB488 instrument, whose *OPC? never answers, behind a bus
// that says when the host asks it for a response: a Bulk-OUT transfer that
// starts with REQUEST_DEV_DEP_MSG_IN (MsgID 2).
class UsbPeer final : public Peer, private wire::usb::Bus {
 public:
  UsbPeer() { visa::useUsbBus(this); }
  ~UsbPeer() override { visa::useUsbBus(nullptr); }
  std::string resource() const override { return usb_.resource(); }

 private:
  class Watched final : public wire::usb::Device {
   public:
    Watched(std::unique_ptr<wire::usb::Device> inner, Signal& asked)
        : inner_(std::move(inner)), asked_(asked) {}
    std::uint16_t vendorId() const override { return inner_->vendorId(); }
    std::uint16_t productId() const override { return inner_->productId(); }
    wire::usb::Result serialNumber(std::string* out) override { return inner_->serialNumber(out); }
    std::vector<wire::usb::InterfaceDescriptor> interfaces() override {
      return inner_->interfaces();
    }
    wire::usb::Result claim(std::uint8_t number) override { return inner_->claim(number); }
    wire::usb::Result bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                              std::uint32_t timeoutMs, std::size_t* done) override {
      const wire::usb::Result r = inner_->bulkOut(endpoint, data, size, timeoutMs, done);
      if (r == wire::usb::Result::ok && size > 0 && data[0] == 0x02) asked_.raise();
      return r;
    }
    wire::usb::Result bulkIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                             std::uint32_t timeoutMs, std::size_t* done) override {
      return inner_->bulkIn(endpoint, data, capacity, timeoutMs, done);
    }
    wire::usb::Result interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                                  std::uint32_t timeoutMs, std::size_t* done) override {
      return inner_->interruptIn(endpoint, data, capacity, timeoutMs, done);
    }
    wire::usb::Result controlIn(const wire::usb::ControlSetup& setup, std::uint8_t* data,
                                std::uint32_t timeoutMs, std::size_t* done) override {
      return inner_->controlIn(setup, data, timeoutMs, done);
    }
    wire::usb::Result clearHalt(std::uint8_t endpoint) override {
      return inner_->clearHalt(endpoint);
    }
    void cancel() override { inner_->cancel(); }

   private:
    std::unique_ptr<wire::usb::Device> inner_;
    Signal& asked_;
  };

  wire::usb::Result openAll(std::uint16_t vendorId, std::uint16_t productId,
                            std::vector<std::unique_ptr<wire::usb::Device>>* out) override {
    const wire::usb::Result r = usb_.front().openAll(vendorId, productId, out);
    for (auto& device : *out) device = std::make_unique<Watched>(std::move(device), arrived_);
    return r;
  }
  wire::usb::Result openUsbtmc(std::vector<std::unique_ptr<wire::usb::Device>>* out) override {
    return usb_.front().openUsbtmc(out);
  }

  static sim::InstrumentConfig config() {
    sim::InstrumentConfig c;
    c.faults.opcNever = true;
    return c;
  }

  UsbInstrument usb_{config()};
};

// ---- GPIB -----------------------------------------------------------------------

// The simulated bus the stand-in driver library reaches (wire/sim_gpib_bus.h),
// played here: every device takes what is written and clears and polls
// fine, and none ever talks: a read request times out when its time is up,
// and says it has arrived.
class GpibPeer final : public Peer {
 public:
  GpibPeer() {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    ::setenv("BENCHFW_FAKE_GPIB_BUS", path_.c_str(), 1);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~GpibPeer() override {
    release();
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listen_);
  }
  std::string resource() const override { return "GPIB0::17::INSTR"; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    namespace bus = wire::sim_gpib_bus;
    for (;;) {
      const std::string head = readBytes(fd, bus::kRequestSize);
      bus::Request request;
      if (head.size() != bus::kRequestSize ||
          !bus::decodeRequest(reinterpret_cast<const std::uint8_t*>(head.data()), &request))
        return;
      bus::Reply reply;
      if (request.op == bus::Op::write) {
        reply.count = static_cast<std::uint32_t>(readBytes(fd, request.size).size());
      } else if (request.op == bus::Op::read) {
        arrived_.raise();
        const auto wait = request.timeoutMs == bus::kNoTimeout
                              ? std::chrono::milliseconds(kHold)
                              : std::chrono::milliseconds(request.timeoutMs);
        released_.wait(wait);
        reply.result = bus::Result::timedOut;
      }
      std::uint8_t out[bus::kReplySize];
      bus::encodeReply(reply, out);
      sendText(fd, std::string(reinterpret_cast<const char*>(out), sizeof out));
    }
  }

  ScratchDir dir_{"close-gpib"};
  const std::string path_ = dir_.path() + "/bus.sock";
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// ---- serial line ----------------------------------------------------------------

// The far end of a pseudo-terminal: the call's request is a line.
class SerialPeer final : public Peer {
 public:
  std::string resource() const override { return line_.resource(); }
  bool awaitArrival() override { return line_.receiveLine() == "*STB?\n"; }

 private:
  PseudoTerminal line_;
};

// ---- the table ------------------------------------------------------------------

struct Row {
  const char* name;
  std::function<std::unique_ptr<Peer>()> peer;
  std::function<ViStatus(ViSession)> call;
  bool closeManager;  // closes the resource manager, which takes the session along
  const char* resourceClass;
  ViUInt16 interfaceType;  // 1 GPIB, 4 ASRL, 6 TCPIP, 7 USB
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

template <typename P, typename... Args>
std::function<std::unique_ptr<Peer>()> peerOf(Args... args) {
  return [=] { return std::make_unique<P>(args...); };
}

ViStatus statusByte(ViSession vi) {
  ViUInt16 stb = 0;
  return viReadSTB(vi, &stb);
}

ViStatus readReply(ViSession vi) {
  char reply[64];
  return viScanf(vi, "%63t", reply);
}

// *OPC? and the read of its answer; the read's request for a response is
// what reaches the instrument.
ViStatus opcQuery(ViSession vi) {
  if (const ViStatus st = viPrintf(vi, "*OPC?\n"); st != VI_SUCCESS) return st;
  return readReply(vi);
}

ViStatus block(ViSession vi, std::size_t size) {
  static const std::vector<unsigned char> bytes(64 * 1024 * 1024, 'D');
  ViUInt32 written = 0;
  return viBufWrite(vi, bytes.data(), static_cast<ViUInt32>(size), &written);
}

const Row kRows[] = {
    {"Socket_StatusByteSessionClosed", peerOf<SocketPeer>(), statusByte, false, "SOCKET", 6},
    // More than any socket buffer takes: the write waits for the instrument.
    {"Socket_BlockManagerClosed", peerOf<SocketPeer>(),
     [](ViSession vi) { return block(vi, 64u << 20); }, true, "SOCKET", 6},
    {"Vxi11_ReadSessionClosed", peerOf<Vxi11Peer>(kDeviceRead), readReply, false, "INSTR", 6},
    {"Vxi11_WriteManagerClosed", peerOf<Vxi11Peer>(kDeviceWrite),
     [](ViSession vi) { return block(vi, 64u << 10); }, true, "INSTR", 6},
    {"Hislip_StatusByteSessionClosed", peerOf<HislipPeer>(), statusByte, false, "INSTR", 6},
    {"Hislip_BlockManagerClosed", peerOf<HislipPeer>(),
     [](ViSession vi) { return block(vi, 64u << 20); }, true, "INSTR", 6},
    {"Usbtmc_ReadSessionClosed", peerOf<UsbPeer>(), opcQuery, false, "INSTR", 7},
    {"Gpib_ReadSessionClosed", peerOf<GpibPeer>(), readReply, false, "INSTR", 1},
    {"Serial_StatusByteSessionClosed", peerOf<SerialPeer>(), statusByte, false, "INSTR", 4},
};

// What a client may ask of a session while another thread's call on it
// waits for the instrument, and must have answered at once: what pyvisa
// calls before viClose when it closes a resource (it disables and discards
// events), the attributes fixed at the open, a status's description.
void expectAnswersWhileACallWaits(ViSession vi, const Row& row) {
  EXPECT_EQ(viDisableEvent(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS_EVENT_DIS);
  EXPECT_EQ(viDiscardEvents(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS_QUEUE_EMPTY);
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_ERROR_INV_EVENT);
  char text[256] = {};
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_CLASS, text), VI_SUCCESS);
  EXPECT_STREQ(text, row.resourceClass);
  ViUInt16 number = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_INTF_TYPE, &number), VI_SUCCESS);
  EXPECT_EQ(number, row.interfaceType);
  ViUInt32 version = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_SPEC_VERSION, &version), VI_SUCCESS);
  EXPECT_EQ(version, 0x00500800u);
  ViAccessMode lock = 99;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &lock), VI_SUCCESS);
  EXPECT_EQ(lock, VI_NO_LOCK);
  EXPECT_EQ(viStatusDesc(vi, VI_ERROR_ABORT, text), VI_SUCCESS);
}

class CloseCutsOff : public ::testing::TestWithParam<Row> {};

TEST_P(CloseCutsOff, ACallInProgress) {
  const Row& row = GetParam();
  const std::unique_ptr<Peer> peer = row.peer();
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, peer->resource().c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS)
      << peer->resource();
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  auto pending = std::async(std::launch::async, [&] { return row.call(vi); });
  // Whatever fails below, the call is cut off before its future is left.
  bool managerOpen = true;
  struct CutOff {
    ViSession rm;
    const bool& open;
    ~CutOff() {
      if (open) viClose(rm);
    }
  } cutOff{rm, managerOpen};

  ASSERT_TRUE(peer->awaitArrival()) << "the call never reached the instrument";
  const auto start = std::chrono::steady_clock::now();
  expectAnswersWhileACallWaits(vi, row);
  EXPECT_EQ(viClose(row.closeManager ? rm : vi), VI_SUCCESS);
  managerOpen = !row.closeManager;
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the call went on after the close";
  EXPECT_EQ(pending.get(), VI_ERROR_ABORT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
      << "the close, or what came before it, waited for the call";
  EXPECT_EQ(viPrintf(vi, "*CLS\n"), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
  peer->release();
  if (managerOpen) {
    EXPECT_EQ(viClose(rm), VI_SUCCESS);
    managerOpen = false;
  }
  peer->checkAfterwards();
}

INSTANTIATE_TEST_SUITE_P(Transports, CloseCutsOff, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace benchfw::test
