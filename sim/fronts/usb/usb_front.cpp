/*
 * Keeps at most one Usb488Device on the simulated bus for the instrument and hands the host a
 * Handle per open. instrumentDown detaches and drops the device. instrumentUp and each open or
 * attached() check go through deviceLocked, which attaches a fresh device whenever the instrument
 * is up and none is usable. Handles share ownership of the device, so a handle opened before a
 * restart keeps the old, detached device, whose transfers end with noDevice. mutex_ guards up_ and
 * device_, and detach is always called after that lock is released.
 */
#include "sim/fronts/usb/usb_front.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

namespace benchfw::sim {
namespace {

using wire::usb::Result;

// What the host holds: one opened device, with its own cancel switch.
class Handle final : public wire::usb::Device {
 public:
  explicit Handle(std::shared_ptr<Usb488Device> device) : device_(std::move(device)) {}
  // Releases only if a claim through this handle succeeded, so a handle that never claimed leaves
  // another handle's claim alone.
  ~Handle() override {
    if (claimed_) device_->release();
  }

  std::uint16_t vendorId() const override { return device_->config().vendorId; }
  std::uint16_t productId() const override { return device_->config().productId; }
  Result serialNumber(std::string* out) override {
    if (device_->gone()) return Result::noDevice;
    *out = device_->serial();
    return Result::ok;
  }
  std::vector<wire::usb::InterfaceDescriptor> interfaces() override {
    return device_->interfaces();
  }
  Result claim(std::uint8_t interfaceNumber) override {
    const Result r = device_->claim(interfaceNumber);
    // Sticky: a later failed claim does not clear an earlier success, so the destructor still
    // releases.
    claimed_ = claimed_ || r == Result::ok;
    return r;
  }
  Result bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                 std::uint32_t timeoutMs, std::size_t* done) override {
    return device_->bulkOut(endpoint, data, size, timeoutMs, done, cancelled_);
  }
  Result bulkIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                std::uint32_t timeoutMs, std::size_t* done) override {
    return device_->bulkIn(endpoint, data, capacity, timeoutMs, done, cancelled_);
  }
  Result interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                     std::uint32_t timeoutMs, std::size_t* done) override {
    return device_->interruptIn(endpoint, data, capacity, timeoutMs, done, cancelled_);
  }
  Result controlIn(const wire::usb::ControlSetup& setup, std::uint8_t* data,
                   std::uint32_t timeoutMs, std::size_t* done) override {
    return device_->controlIn(setup, data, timeoutMs, done, cancelled_);
  }
  Result clearHalt(std::uint8_t endpoint) override { return device_->clearHalt(endpoint); }
  // The flag is set before the wake, so every wait that wake() ends already sees it.
  void cancel() override {
    cancelled_.store(true, std::memory_order_release);
    device_->wake();
  }

 private:
  std::shared_ptr<Usb488Device> device_;
  std::atomic<bool> cancelled_{false};
  bool claimed_ = false;
};

}  // namespace

UsbFront::UsbFront(Instrument& instrument, UsbDeviceConfig config)
    : instrument_(instrument), config_(config) {}

UsbFront::~UsbFront() {
  // The device is moved out under the lock and detached after it, so the front's mutex is not held
  // while detach runs.
  std::shared_ptr<Usb488Device> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device = std::move(device_);
  }
  if (device) device->detach();
}

void UsbFront::instrumentDown() {
  std::shared_ptr<Usb488Device> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = false;  // no open finds the device from here on
    device = std::move(device_);
  }
  if (device) device->detach();
}

void UsbFront::instrumentUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  up_ = true;
  deviceLocked();
}

// The device on the bus, attaching a fresh one when the instrument is up
// and none is there (after a restart, or once an unplugged one is due back).
std::shared_ptr<Usb488Device> UsbFront::deviceLocked() {
  if (!up_) return nullptr;
  // A device a fault unplugged stays away for vanishFor: with vanishFor at 2 s, an open 1 s after
  // vanishedAt finds nothing, while one at 3 s drops it and attaches a new one.
  if (device_ && device_->gone()) {
    const auto back = device_->vanishedAt() + instrument_.config().faults.usb.vanishFor;
    if (std::chrono::steady_clock::now() < back) return nullptr;
    device_.reset();
  }
  if (!device_) {
    // Each attachment gets the next client name, usb#1, usb#2 and so on.
    const std::string client = "usb#" + std::to_string(++attachments_);
    device_ = std::make_shared<Usb488Device>(instrument_, config_, client);
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x:%04x", config_.vendorId, config_.productId);
    instrument_.log().line(
        client, std::string("on the bus as ") + ids + " serial " + instrument_.config().serial);
  }
  return device_;
}

Result UsbFront::openAll(std::uint16_t vendorId, std::uint16_t productId,
                         std::vector<std::unique_ptr<wire::usb::Device>>* out) {
  // An open for other IDs is not an error; it just adds no handle.
  if (vendorId != config_.vendorId || productId != config_.productId) return Result::ok;
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto device = deviceLocked()) out->push_back(std::make_unique<Handle>(std::move(device)));
  return Result::ok;
}

Result UsbFront::openUsbtmc(std::vector<std::unique_ptr<wire::usb::Device>>* out) {
  return openAll(config_.vendorId, config_.productId, out);  // the one device, a USB488 one
}

bool UsbFront::attached() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceLocked() != nullptr;
}

}  // namespace benchfw::sim
