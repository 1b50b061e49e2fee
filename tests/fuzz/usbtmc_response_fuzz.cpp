// What a USB instrument may send back, fed to our USBTMC transport through
// a scripted device: Bulk-IN responses (any header, any length, any bTag),
// control replies to the aborts, the clear and READ_STATUS_BYTE, and
// Interrupt-IN notifications, as they would come, in one script.
//
// Input: three control bytes, then the script.
//   [0] two operations, two bits each from bit 0: 0 read, 1 status byte,
//       2 device clear, 3 read with the termination character on
//   [1] bit 0: an Interrupt-IN endpoint; bit 1: the device offers TermChar;
//       bits 2-3: the bulk packet size (8, 16, 64, 512)
//   [2] the read's size (1 to 4096) and, through it, the request sizes
//   then chunks: a 16-bit little-endian length (bit 15: write the bTag of
//   the latest request, or of the latest status byte poll, into the chunk,
//   so that well-formed answers are easy to reach) and that many bytes.
// Every transfer to the host takes the next chunk; with none left it times
// out.
//
// Beyond what AddressSanitizer and UBSan see: a read never reports more
// bytes than it had room for, and a status byte fits in a byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/testing.h"
#include "session/session.h"
#include "transports/usbtmc/usb_bus.h"
#include "wire/usb_device.h"
#include "wire/usbtmc.h"

namespace {

using benchfw::wire::usb::Result;

class ScriptedDevice final : public benchfw::wire::usb::Device {
 public:
  ScriptedDevice(const std::uint8_t* script, std::size_t size) : script_(script), size_(size) {}

  std::uint16_t vendorId() const override { return 0x1234; }
  std::uint16_t productId() const override { return 0x5678; }
  Result serialNumber(std::string* out) override {
    *out = "FUZZ";
    return Result::ok;
  }
  std::vector<benchfw::wire::usb::InterfaceDescriptor> interfaces() override { return {}; }
  Result claim(std::uint8_t) override { return Result::ok; }

  Result bulkOut(std::uint8_t, const std::uint8_t* data, std::size_t size, std::uint32_t,
                 std::size_t* done) override {
    // The headers the host sends: remember the request's bTag.
    if (size >= benchfw::wire::usbtmc::kHeaderSize &&
        data[2] == static_cast<std::uint8_t>(~data[1]))
      bulkTag_ = data[1];
    *done = size;
    return Result::ok;
  }
  Result bulkIn(std::uint8_t, std::uint8_t* data, std::size_t capacity, std::uint32_t,
                std::size_t* done) override {
    return answer(data, capacity, done, [&](std::uint8_t* chunk, std::size_t n) {
      if (n >= 3) {
        chunk[1] = bulkTag_;
        chunk[2] = static_cast<std::uint8_t>(~bulkTag_);
      }
    });
  }
  Result interruptIn(std::uint8_t, std::uint8_t* data, std::size_t capacity, std::uint32_t,
                     std::size_t* done) override {
    return answer(data, capacity, done, [&](std::uint8_t* chunk, std::size_t n) {
      if (n >= 1) chunk[0] = static_cast<std::uint8_t>(0x80 | statusTag_);
    });
  }
  Result controlIn(const benchfw::wire::usb::ControlSetup& setup, std::uint8_t* data, std::uint32_t,
                   std::size_t* done) override {
    // Each control request costs a pause when it answers PENDING: a few
    // per input keep fuzzing fast.
    if (++controls_ > 6) return Result::timeout;
    if (setup.request == benchfw::wire::usbtmc::kReadStatusByte)
      statusTag_ = static_cast<std::uint8_t>(setup.value);
    return answer(data, setup.length, done, [&](std::uint8_t* chunk, std::size_t n) {
      if (n >= 2) chunk[1] = static_cast<std::uint8_t>(setup.value);
    });
  }
  Result clearHalt(std::uint8_t) override { return Result::ok; }
  void cancel() override {}

 private:
  template <typename FixTag>
  Result answer(std::uint8_t* data, std::size_t capacity, std::size_t* done, FixTag fixTag) {
    *done = 0;
    if (pos_ + 2 > size_) return Result::timeout;
    const unsigned word = script_[pos_] | script_[pos_ + 1] << 8;
    pos_ += 2;
    const std::size_t n = std::min<std::size_t>(word & 0x7FFF, size_ - pos_);
    chunk_.assign(script_ + pos_, script_ + pos_ + n);
    pos_ += n;
    if (word & 0x8000) fixTag(chunk_.data(), chunk_.size());
    *done = std::min(n, capacity);
    if (*done) std::memcpy(data, chunk_.data(), *done);
    return n > capacity ? Result::overflow : Result::ok;
  }

  const std::uint8_t* script_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> chunk_;
  std::uint8_t bulkTag_ = 0;
  std::uint8_t statusTag_ = 0;
  int controls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace benchfw;
  if (size < 3) return 0;
  static constexpr std::uint16_t kPackets[] = {8, 16, 64, 512};
  const std::uint16_t packet = kPackets[(data[1] >> 2) & 3];
  wire::usb::InterfaceDescriptor intf;
  intf.interfaceClass = wire::usbtmc::kInterfaceClass;
  intf.subclass = wire::usbtmc::kInterfaceSubclass;
  intf.protocol = wire::usbtmc::kProtocolUsb488;
  intf.bulkOut = {0x01, packet};
  intf.bulkIn = {0x82, packet};
  if (data[1] & 1) intf.interruptIn = {0x83, 8};
  const std::size_t readSize = 1 + data[2] * 16;

  // GET_CAPABILITIES at the open takes the first chunk: say whether the
  // device does TermChar without spending script on it.
  std::uint8_t caps[wire::usbtmc::kCapabilitiesSize];
  wire::usbtmc::Capabilities offered;
  offered.termChar = (data[1] & 2) != 0;
  offered.usb488 = true;
  wire::usbtmc::putCapabilities(caps, offered);
  std::vector<std::uint8_t> script = {wire::usbtmc::kCapabilitiesSize, 0};
  script.insert(script.end(), caps, caps + sizeof caps);
  script.insert(script.end(), data + 3, data + size);

  std::unique_ptr<visa::Transport> transport;
  visa::UsbtmcSettings settings;
  settings.maxInTransfer = std::max<std::size_t>(readSize / 3, 1);
  if (visa::adoptUsbtmcDevice(std::make_unique<ScriptedDevice>(script.data(), script.size()), intf,
                              false, settings, &transport) != VI_SUCCESS)
    std::abort();
  visa::Session session(std::move(transport), {}, VI_NO_LOCK);
  session.setAttribute(VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE);
  session.setAttribute(VI_ATTR_TERMCHAR, '\n');

  std::vector<unsigned char> buffer(readSize);
  for (int i = 0; i < 2; ++i) {
    const int op = (data[0] >> (2 * i)) & 3;
    if (op == 1) {
      ViUInt16 stb = 0;
      if (session.readStatusByte(&stb) == VI_SUCCESS && stb > 255) std::abort();
    } else if (op == 2) {
      session.clear();
    } else {
      session.setAttribute(VI_ATTR_TERMCHAR_EN, op == 3 ? VI_TRUE : VI_FALSE);
      std::size_t got = 0;
      session.rawRead(buffer.data(), buffer.size(), &got);
      if (got > buffer.size()) std::abort();
    }
  }
  return 0;
}
