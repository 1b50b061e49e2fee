// The USB seam on real hardware, through libusb-1.0. Kept thin: each call
// is one libusb call, with libusb's statuses translated.
//
// Transfers are submitted asynchronously and waited for in
// libusb_handle_events_completed, so that cancel() can cut one off from
// another thread with libusb_cancel_transfer (the synchronous calls cannot
// be interrupted). Each enumeration has a libusb context of its own, shared
// by the devices it opened and ended with the last of them.
#include <libusb.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transports/usbtmc/usb_bus.h"

namespace benchfw::visa {
namespace {

using wire::usb::Result;

class Context {
 public:
  // Null when libusb cannot start (a machine without USB support).
  static std::shared_ptr<Context> make() {
    libusb_context* raw = nullptr;
    // A failed init gives null rather than a Context wrapped around an unset pointer.
    if (libusb_init(&raw) != 0) return nullptr;
    // Plain new is used because make_shared cannot reach the private constructor.
    return std::shared_ptr<Context>(new Context(raw));
  }
  ~Context() { libusb_exit(context_); }
  // Copying is deleted so that each context reaches libusb_exit exactly once, when its last
  // shared_ptr owner goes.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  libusb_context* get() const { return context_; }

 private:
  explicit Context(libusb_context* context) : context_(context) {}
  libusb_context* context_;
};

// Maps libusb's negative error codes onto the seam's Result; any code not listed here, such as
// LIBUSB_ERROR_NO_MEM or LIBUSB_ERROR_INTERRUPTED, becomes Result::io.
Result resultOf(int libusbError) {
  switch (libusbError) {
    case LIBUSB_SUCCESS: return Result::ok;
    case LIBUSB_ERROR_TIMEOUT: return Result::timeout;
    case LIBUSB_ERROR_PIPE: return Result::stall;
    case LIBUSB_ERROR_OVERFLOW: return Result::overflow;
    case LIBUSB_ERROR_NO_DEVICE: return Result::noDevice;
    case LIBUSB_ERROR_BUSY: return Result::busy;
    case LIBUSB_ERROR_ACCESS: return Result::access;
    default: return Result::io;
  }
}

// Converts the seam's time-out to libusb's, where 0 means no bound. kWaitForever maps to 0, a
// request of 0 ms becomes 1 ms so that it is not read as unbounded, and 2500 stays 2500; the clamp
// to UINT_MAX only matters if unsigned int is narrower than 32 bits.
unsigned int libusbTimeout(std::uint32_t timeoutMs) {
  if (timeoutMs == wire::usb::kWaitForever) return 0;  // libusb: no bound
  return timeoutMs == 0 ? 1
                        : static_cast<unsigned int>(std::min<std::uint32_t>(timeoutMs, UINT_MAX));
}

// Completion callback: it sets the int that run() points user_data at, which
// libusb_handle_events_completed watches to know when to return.
void LIBUSB_CALL transferDone(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

// One opened device. It owns its handle and at most one claimed interface, and keeps the
// enumeration's Context alive. Every transfer goes through run(), which records the transfer in
// flight so that cancel() on another thread can reach it.
class LibusbDevice final : public wire::usb::Device {
 public:
  LibusbDevice(std::shared_ptr<Context> context, libusb_device_handle* handle,
               const libusb_device_descriptor& descriptor)
      : context_(std::move(context)), handle_(handle), descriptor_(descriptor) {}
  ~LibusbDevice() override {
    // Releasing also gives a detached kernel driver its interface back.
    if (claimed_ >= 0) libusb_release_interface(handle_, claimed_);
    // Closing comes after the release because releasing needs the handle still open.
    libusb_close(handle_);
  }

  std::uint16_t vendorId() const override { return descriptor_.idVendor; }
  std::uint16_t productId() const override { return descriptor_.idProduct; }

  Result serialNumber(std::string* out) override {
    out->clear();
    // A string index of 0 means the device has no serial string; this counts as success with an
    // empty result.
    if (descriptor_.iSerialNumber == 0) return Result::ok;
    unsigned char text[256];
    const int n =
        libusb_get_string_descriptor_ascii(handle_, descriptor_.iSerialNumber, text, sizeof text);
    // A negative count is a libusb error code; otherwise up to 256 ASCII bytes are copied out.
    if (n < 0) return resultOf(n);
    out->assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
    return Result::ok;
  }

  std::vector<wire::usb::InterfaceDescriptor> interfaces() override;

  Result claim(std::uint8_t interfaceNumber) override {
    // The kernel's usbtmc driver, where bound, lets go for the session.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    const int rc = libusb_claim_interface(handle_, interfaceNumber);
    // claimed_ is set only on success, so the destructor releases only an interface that was
    // actually claimed.
    if (rc == 0) claimed_ = interfaceNumber;
    return resultOf(rc);
  }

  Result bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                 std::uint32_t timeoutMs, std::size_t* done) override {
    // The const_cast is needed because libusb's transfer buffer is not const; an OUT transfer only
    // reads it.
    return transferOnEndpoint(LIBUSB_TRANSFER_TYPE_BULK, endpoint, const_cast<std::uint8_t*>(data),
                              size, timeoutMs, done);
  }
  Result bulkIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                std::uint32_t timeoutMs, std::size_t* done) override {
    return transferOnEndpoint(LIBUSB_TRANSFER_TYPE_BULK, endpoint, data, capacity, timeoutMs, done);
  }
  Result interruptIn(std::uint8_t endpoint, std::uint8_t* data, std::size_t capacity,
                     std::uint32_t timeoutMs, std::size_t* done) override {
    return transferOnEndpoint(LIBUSB_TRANSFER_TYPE_INTERRUPT, endpoint, data, capacity, timeoutMs,
                              done);
  }

  Result controlIn(const wire::usb::ControlSetup& setup, std::uint8_t* data,
                   std::uint32_t timeoutMs, std::size_t* done) override;

  Result clearHalt(std::uint8_t endpoint) override {
    return resultOf(libusb_clear_halt(handle_, endpoint));
  }

  // The flag is sticky: every later run() returns cancelled before submitting anything. A transfer
  // already in flight is cancelled, and its own thread still sees it finish through the event
  // loop.
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (inFlight_) libusb_cancel_transfer(inFlight_);
  }

 private:
  Result transferOnEndpoint(unsigned char type, std::uint8_t endpoint, std::uint8_t* data,
                            std::size_t size, std::uint32_t timeoutMs, std::size_t* done);
  Result run(libusb_transfer* transfer);

  std::shared_ptr<Context> context_;
  libusb_device_handle* handle_;
  const libusb_device_descriptor descriptor_;
  // -1 while no interface is claimed.
  int claimed_ = -1;

  std::mutex mutex_;  // guards the two below against cancel()
  libusb_transfer* inFlight_ = nullptr;
  bool cancelled_ = false;
};

// Lists each interface of the active configuration by its first alternate setting, recording its
// bulk in/out and interrupt-in endpoints; when two endpoints of one kind appear, the later one is
// kept. If the configuration cannot be read, the list comes back empty.
std::vector<wire::usb::InterfaceDescriptor> LibusbDevice::interfaces() {
  std::vector<wire::usb::InterfaceDescriptor> found;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(handle_), &config) != 0) return found;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    // An interface with no alternate settings has no descriptor to read, so it is left out.
    if (config->interface[i].num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
    wire::usb::InterfaceDescriptor intf;
    intf.number = alt.bInterfaceNumber;
    intf.interfaceClass = alt.bInterfaceClass;
    intf.subclass = alt.bInterfaceSubClass;
    intf.protocol = alt.bInterfaceProtocol;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      // For example, a wMaxPacketSize of 0x1400 masks to 0x400, a 1024-byte packet.
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      // Bits 11-12 of wMaxPacketSize count extra transactions per frame.
      const wire::usb::Endpoint endpoint{ep.bEndpointAddress,
                                         static_cast<std::uint16_t>(ep.wMaxPacketSize & 0x7FF)};
      const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
      // The low two bits of bmAttributes give the transfer type; control and isochronous endpoints
      // are ignored.
      switch (ep.bmAttributes & 0x03) {
        case LIBUSB_TRANSFER_TYPE_BULK: (in ? intf.bulkIn : intf.bulkOut) = endpoint; break;
        case LIBUSB_TRANSFER_TYPE_INTERRUPT:
          if (in) intf.interruptIn = endpoint;
          break;
        default: break;
      }
    }
    found.push_back(intf);
  }
  libusb_free_config_descriptor(config);
  return found;
}

// Submits the transfer, runs libusb's event loop until transferDone sets completed, then maps the
// final status. The cancelled_ check and the submit share one lock with cancel(), so a cancel
// cannot slip between them: either run sees the flag, or cancel() finds inFlight_ set.
Result LibusbDevice::run(libusb_transfer* transfer) {
  // completed lives on this stack frame, and the loop below does not exit until the callback has
  // fired, so the pointer in user_data is still valid whenever libusb writes through it.
  int completed = 0;
  transfer->user_data = &completed;
  transfer->callback = transferDone;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return Result::cancelled;
    if (const int rc = libusb_submit_transfer(transfer); rc != 0) return resultOf(rc);
    inFlight_ = transfer;
  }
  // The transfer's own time-out ends it, as does cancel(); so does a
  // failing event loop, which cancels it to get it back.
  while (!completed) {
    const int rc = libusb_handle_events_completed(context_->get(), &completed);
    // On an event-loop error the transfer is cancelled and the loop goes on, because a transfer
    // must finish before it can be freed.
    if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer);
  }
  bool cancelled = false;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the transfer is freed by the caller, so a later cancel() does not touch it.
    inFlight_ = nullptr;
    cancelled = cancelled_;
  }
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED: return Result::ok;
    case LIBUSB_TRANSFER_TIMED_OUT: return Result::timeout;
    // A cancellation with no cancel() call behind it came from the event-loop error path above, so
    // it is reported as an I/O error.
    case LIBUSB_TRANSFER_CANCELLED: return cancelled ? Result::cancelled : Result::io;
    case LIBUSB_TRANSFER_STALL: return Result::stall;
    case LIBUSB_TRANSFER_NO_DEVICE: return Result::noDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return Result::overflow;
    default: return Result::io;
  }
}

Result LibusbDevice::transferOnEndpoint(unsigned char type, std::uint8_t endpoint,
                                        std::uint8_t* data, std::size_t size,
                                        std::uint32_t timeoutMs, std::size_t* done) {
  *done = 0;
  // libusb takes the length as an int, so a larger size is refused before anything is allocated.
  if (size > static_cast<std::size_t>(INT_MAX)) return Result::io;
  std::unique_ptr<libusb_transfer, void (*)(libusb_transfer*)> transfer(libusb_alloc_transfer(0),
                                                                        libusb_free_transfer);
  if (!transfer) return Result::io;
  if (type == LIBUSB_TRANSFER_TYPE_BULK) {
    libusb_fill_bulk_transfer(transfer.get(), handle_, endpoint, data, static_cast<int>(size),
                              nullptr, nullptr, libusbTimeout(timeoutMs));
  } else {
    libusb_fill_interrupt_transfer(transfer.get(), handle_, endpoint, data, static_cast<int>(size),
                                   nullptr, nullptr, libusbTimeout(timeoutMs));
  }
  // *done is set from actual_length even on failure, so bytes moved before a time-out or cancel
  // are still counted; the unique_ptr frees the transfer on every return.
  const Result r = run(transfer.get());
  *done = static_cast<std::size_t>(std::max(transfer->actual_length, 0));
  return r;
}

// libusb expects the 8-byte setup packet at the front of the control buffer, so the reply lands
// after it and is copied out, capped at setup.length. For example, a length of 18 gives a 26-byte
// buffer, and an 18-byte reply copies bytes 8 to 25 into data.
Result LibusbDevice::controlIn(const wire::usb::ControlSetup& setup, std::uint8_t* data,
                               std::uint32_t timeoutMs, std::size_t* done) {
  *done = 0;
  std::vector<unsigned char> buffer(LIBUSB_CONTROL_SETUP_SIZE + setup.length);
  libusb_fill_control_setup(buffer.data(), setup.requestType, setup.request, setup.value,
                            setup.index, setup.length);
  std::unique_ptr<libusb_transfer, void (*)(libusb_transfer*)> transfer(libusb_alloc_transfer(0),
                                                                        libusb_free_transfer);
  if (!transfer) return Result::io;
  // No length is passed here: libusb_fill_control_transfer takes the length from the setup packet
  // already written into the buffer.
  libusb_fill_control_transfer(transfer.get(), handle_, buffer.data(), nullptr, nullptr,
                               libusbTimeout(timeoutMs));
  const Result r = run(transfer.get());
  const int n = std::min<int>(std::max(transfer->actual_length, 0), setup.length);
  std::copy_n(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, n, data);
  *done = static_cast<std::size_t>(n);
  return r;
}

// Each open call makes a fresh Context. The devices it opens share that Context, and if none
// opens, the local shared_ptr ends it on return.
class LibusbBus final : public wire::usb::Bus {
 public:
  Result openAll(std::uint16_t vendorId, std::uint16_t productId,
                 std::vector<std::unique_ptr<wire::usb::Device>>* out) override {
    std::shared_ptr<Context> context = Context::make();
    if (!context) return Result::ok;  // no USB on this machine: nothing to find
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->get(), &list);
    // A failed device list counts as nothing found, as on a machine without USB.
    if (count < 0) return Result::ok;
    bool refused = false;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
          descriptor.idVendor != vendorId || descriptor.idProduct != productId)
        continue;
      libusb_device_handle* handle = nullptr;
      const int rc = libusb_open(list[i], &handle);
      // A device that matched but refused access turns the whole result into Result::access, while
      // the devices that did open are still returned. For example, two matches with one refused
      // give one device and Result::access.
      if (rc == LIBUSB_ERROR_ACCESS) refused = true;
      if (rc != 0) continue;
      out->push_back(std::make_unique<LibusbDevice>(context, handle, descriptor));
    }
    // Passing 1 drops the list's references to the devices; handles that were opened hold
    // references of their own.
    libusb_free_device_list(list, 1);
    return refused ? Result::access : Result::ok;
  }

  // Opens every device that has a USBTMC interface, without filtering by ids; a device that fails
  // to open, for whatever reason, is skipped without being reported.
  Result openUsbtmc(std::vector<std::unique_ptr<wire::usb::Device>>* out) override {
    std::shared_ptr<Context> context = Context::make();
    if (!context) return Result::ok;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->get(), &list);
    if (count < 0) return Result::ok;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      libusb_device_handle* handle = nullptr;
      // Its descriptors are read without opening it: only a USBTMC device is opened.
      if (libusb_get_device_descriptor(list[i], &descriptor) != 0 || !hasUsbtmcInterface(list[i]) ||
          libusb_open(list[i], &handle) != 0)
        continue;
      out->push_back(std::make_unique<LibusbDevice>(context, handle, descriptor));
    }
    libusb_free_device_list(list, 1);
    return Result::ok;
  }

 private:
  // Checks every alternate setting of every interface against the class and subclass below, and
  // stops at the first match.
  static bool hasUsbtmcInterface(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
      for (int a = 0; a < config->interface[i].num_altsetting && !found; ++a) {
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[a];
        found = alt.bInterfaceClass == 0xFE && alt.bInterfaceSubClass == 3;
      }
    }
    libusb_free_config_descriptor(config);
    return found;
  }
};

}  // namespace

// One bus for the whole process, built on the first call.
wire::usb::Bus& libusbBus() {
  static LibusbBus bus;
  return bus;
}

}  // namespace benchfw::visa
