// A stand-in for libusb-1.0 with the simulated instrument on its bus, so
// that our library's libusb code runs on a machine without USB. Built as
// libusb-1.0.so.0; a test puts its folder on LD_LIBRARY_PATH and every
// program linked against libusb loads it in the real one's place.
//
// The instrument lives in the loading process: the simulator's core with
// its USB front, started at the first libusb_init and configured from the
// simulator's own flags in BENCHFW_FAKE_LIBUSB_SIM (split at spaces), its
// dialogue log going wherever --log says. Only the calls our library makes
// are here, with libusb's own contracts:
//  * enumeration lists a hub, as on every bus, and the device while it is
//    on the simulated bus, their device and configuration descriptors
//    built here from their interfaces, laid out as a USB device reports
//    them; the hub opens, but takes no requests;
//  * transfers are asynchronous: submitted ones run, one at a time and on
//    the caller's thread, inside libusb_handle_events_completed, which also
//    calls their callbacks (a transfer's time-out of 0 is no bound);
//  * libusb_cancel_transfer cuts off the transfer in progress. Unlike
//    libusb, it stops every later transfer on that handle as well (the
//    simulated handle's cancel is for good). Our library's own cancel is
//    for good too; only after an event loop that failed, where it cancels
//    the one transfer, does the session here stay cut off where libusb's
//    would go on.
//
// Two things for tests: benchfw_fake_libusb_await_transfer() waits for a
// transfer on an endpoint to be running, so that a test can close a
// session while its read is truly inside libusb (a program that finds that
// symbol knows it talks to the simulated bus only); and
// benchfw_fake_libusb_fail() makes the next call of a libusb function fail
// as libusb's can (a device the user may not open, an event loop that
// breaks), or the next transfer on an endpoint end with a status the
// simulated device would not give then, without reaching the device.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/app/options.h"
#include "sim/core/dialogue_log.h"
#include "sim/core/instrument.h"
#include "sim/fronts/usb/usb_front.h"
#include "wire/usb_device.h"

namespace {

using namespace std::chrono_literals;
using benchfw::wire::usb::Result;

// The simulated instrument and its bus, for the rest of the process.
class Simulation {
 public:
  Simulation(benchfw::sim::InstrumentConfig config, const std::string& logPath)
      : instrument_(std::move(config), openLog(log_, logPath)), front_(instrument_, {}) {
    instrument_.addFront(&front_);
    instrument_.start();
    // The front hears that the instrument is up just after it is.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !front_.attached() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(1ms);
  }
  ~Simulation() {
    instrument_.stop();
    instrument_.removeFront(&front_);
  }
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  benchfw::sim::UsbFront& front() { return front_; }

 private:
  static benchfw::sim::DialogueLog& openLog(benchfw::sim::DialogueLog& log,
                                            const std::string& path) {
    std::string error;
    if (!path.empty() && !log.open(path, &error))
      std::fprintf(stderr, "fake libusb: %s\n", error.c_str());
    return log;
  }

  benchfw::sim::DialogueLog log_;
  benchfw::sim::Instrument instrument_;
  benchfw::sim::UsbFront front_;
};

std::mutex simulationMutex;
std::unique_ptr<Simulation> simulation;  // ended when the library is unloaded at exit

// Null when the flags are bad (said on standard error).
Simulation* theSimulation() {
  std::lock_guard lock(simulationMutex);
  if (simulation) return simulation.get();
  const char* flags = std::getenv("BENCHFW_FAKE_LIBUSB_SIM");
  std::vector<std::string> words;
  std::istringstream split(flags ? flags : "");
  for (std::string word; split >> word;) words.push_back(word);
  std::vector<const char*> argv;
  for (const auto& word : words) argv.push_back(word.c_str());
  benchfw::sim::SimOptions options;
  std::string error;
  if (!benchfw::sim::parseOptions(static_cast<int>(argv.size()), argv.data(), options, error)) {
    std::fprintf(stderr, "fake libusb: BENCHFW_FAKE_LIBUSB_SIM: %s\n", error.c_str());
    return nullptr;
  }
  simulation = std::make_unique<Simulation>(options.instrument, options.logPath);
  return simulation.get();
}

// Which endpoints have a transfer running now, for the test hook.
struct Running {
  std::mutex mutex;
  std::condition_variable changed;
  std::multiset<unsigned char> endpoints;
} running;

// The failures set for the next call of a function, by its name.
std::mutex failuresMutex;
std::map<std::string, int> failures;

// The failure set for this call (then forgotten), 0 if none.
int injected(const char* call) {
  std::lock_guard lock(failuresMutex);
  const auto it = failures.find(call);
  if (it == failures.end()) return 0;
  const int error = it->second;
  failures.erase(it);
  return error;
}

int errorOf(Result result) {
  switch (result) {
    case Result::ok: return LIBUSB_SUCCESS;
    case Result::timeout: return LIBUSB_ERROR_TIMEOUT;
    case Result::stall: return LIBUSB_ERROR_PIPE;
    case Result::overflow: return LIBUSB_ERROR_OVERFLOW;
    case Result::noDevice: return LIBUSB_ERROR_NO_DEVICE;
    case Result::busy: return LIBUSB_ERROR_BUSY;
    case Result::access: return LIBUSB_ERROR_ACCESS;
    case Result::cancelled:
    case Result::io: break;
  }
  return LIBUSB_ERROR_IO;
}

libusb_transfer_status statusOf(Result result) {
  switch (result) {
    case Result::ok: return LIBUSB_TRANSFER_COMPLETED;
    case Result::timeout: return LIBUSB_TRANSFER_TIMED_OUT;
    case Result::stall: return LIBUSB_TRANSFER_STALL;
    case Result::overflow: return LIBUSB_TRANSFER_OVERFLOW;
    case Result::noDevice: return LIBUSB_TRANSFER_NO_DEVICE;
    case Result::cancelled: return LIBUSB_TRANSFER_CANCELLED;
    default: return LIBUSB_TRANSFER_ERROR;
  }
}

}  // namespace

struct libusb_context {
  benchfw::sim::UsbFront* front = nullptr;
  std::mutex mutex;  // guards the queue and the transfers' in-flight marks
  std::condition_variable changed;
  std::deque<libusb_transfer*> queue;
  std::set<libusb_transfer*> inFlight;  // submitted, callback not yet called
};

struct libusb_device {
  libusb_context* context = nullptr;
  int references = 1;  // under the context's mutex
  libusb_device_descriptor descriptor{};
  std::vector<benchfw::wire::usb::InterfaceDescriptor> interfaces;
  // The simulated handle opened to read the interfaces, for libusb_open.
  std::unique_ptr<benchfw::wire::usb::Device> spare;
};

struct libusb_device_handle {
  libusb_device* device = nullptr;
  std::unique_ptr<benchfw::wire::usb::Device> simulated;  // null on the hub
};

namespace {

void unref(libusb_device* device) {
  bool last = false;
  {
    std::lock_guard lock(device->context->mutex);
    last = --device->references == 0;
  }
  if (last) delete device;
}

// A configuration descriptor and the arrays it points into, by its address.
struct Configuration {
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<libusb_interface_descriptor> alternates;
  std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
};
std::mutex configurationsMutex;
std::map<const libusb_config_descriptor*, std::unique_ptr<Configuration>> configurations;

// The one configuration, as a device reports it (USB 2.0, 9.6.3 to 9.6.6):
// a 9-byte configuration descriptor (type 2), then each interface's 9-byte
// descriptor (type 4) followed by its 7-byte endpoint descriptors (type 5;
// bmAttributes 2 for bulk, 3 for interrupt).
const libusb_config_descriptor* describe(
    const std::vector<benchfw::wire::usb::InterfaceDescriptor>& of) {
  auto c = std::make_unique<Configuration>();
  c->alternates.resize(of.size());
  c->interfaces.resize(of.size());
  c->endpoints.resize(of.size());
  std::size_t total = 9;
  for (std::size_t i = 0; i < of.size(); ++i) {
    auto endpoint = [&](const benchfw::wire::usb::Endpoint& e, std::uint8_t attributes,
                        std::uint8_t interval) {
      if (e.address == 0) return;
      libusb_endpoint_descriptor d{};
      d.bLength = 7;
      d.bDescriptorType = 0x05;
      d.bEndpointAddress = e.address;
      d.bmAttributes = attributes;
      d.wMaxPacketSize = e.maxPacket;
      d.bInterval = interval;
      c->endpoints[i].push_back(d);
    };
    endpoint(of[i].bulkOut, 0x02, 0);
    endpoint(of[i].bulkIn, 0x02, 0);
    endpoint(of[i].interruptIn, 0x03, 1);
    libusb_interface_descriptor& alt = c->alternates[i];
    alt.bLength = 9;
    alt.bDescriptorType = 0x04;
    alt.bInterfaceNumber = of[i].number;
    alt.bAlternateSetting = 0;
    alt.bNumEndpoints = static_cast<std::uint8_t>(c->endpoints[i].size());
    alt.bInterfaceClass = of[i].interfaceClass;
    alt.bInterfaceSubClass = of[i].subclass;
    alt.bInterfaceProtocol = of[i].protocol;
    alt.endpoint = c->endpoints[i].data();
    c->interfaces[i].altsetting = &alt;
    c->interfaces[i].num_altsetting = 1;
    total += 9 + 7 * c->endpoints[i].size();
  }
  c->config.bLength = 9;
  c->config.bDescriptorType = 0x02;
  c->config.wTotalLength = static_cast<std::uint16_t>(total);
  c->config.bNumInterfaces = static_cast<std::uint8_t>(of.size());
  c->config.bConfigurationValue = 1;
  c->config.bmAttributes = 0x80;  // bit 7 is reserved and set
  c->config.MaxPower = 50;        // in 2 mA units: 100 mA
  c->config.interface = c->interfaces.data();
  const libusb_config_descriptor* out = &c->config;
  std::lock_guard lock(configurationsMutex);
  configurations.emplace(out, std::move(c));
  return out;
}

// One transfer, start to end, on this thread.
void perform(libusb_transfer* t) {
  benchfw::wire::usb::Device& device = *t->dev_handle->simulated;
  const std::uint32_t timeout = t->timeout == 0 ? benchfw::wire::usb::kWaitForever : t->timeout;
  std::size_t done = 0;
  Result result = Result::io;
  {
    std::lock_guard lock(running.mutex);
    running.endpoints.insert(t->endpoint);
  }
  running.changed.notify_all();
  const bool in = (t->endpoint & 0x80) != 0;
  switch (t->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: {
      // The 8-byte setup packet (USB 2.0, 9.3), little-endian, then the
      // data stage. Only requests with data to the host are simulated.
      const unsigned char* s = t->buffer;
      benchfw::wire::usb::ControlSetup setup;
      setup.requestType = s[0];
      setup.request = s[1];
      setup.value = static_cast<std::uint16_t>(s[2] | s[3] << 8);
      setup.index = static_cast<std::uint16_t>(s[4] | s[5] << 8);
      setup.length = static_cast<std::uint16_t>(s[6] | s[7] << 8);
      if (t->length >= 8 && (setup.requestType & 0x80) != 0 && setup.length <= t->length - 8)
        result = device.controlIn(setup, t->buffer + 8, timeout, &done);
      break;
    }
    case LIBUSB_TRANSFER_TYPE_BULK:
      result = in ? device.bulkIn(t->endpoint, t->buffer, static_cast<std::size_t>(t->length),
                                  timeout, &done)
                  : device.bulkOut(t->endpoint, t->buffer, static_cast<std::size_t>(t->length),
                                   timeout, &done);
      break;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
      if (in)
        result = device.interruptIn(t->endpoint, t->buffer, static_cast<std::size_t>(t->length),
                                    timeout, &done);
      break;
    default: break;
  }
  {
    std::lock_guard lock(running.mutex);
    running.endpoints.erase(running.endpoints.find(t->endpoint));
  }
  t->status = statusOf(result);
  t->actual_length = static_cast<int>(done);
}

// The next transfer on the endpoint, if a test set its end.
bool endedByTest(libusb_transfer* t) {
  char name[32];
  std::snprintf(name, sizeof name, "transfer 0x%02x", t->endpoint);
  const int status = injected(name);
  if (status == 0) return false;
  t->status = static_cast<libusb_transfer_status>(status);
  t->actual_length = 0;
  return true;
}

// The hub every bus has, with no simulated handle behind it: a hub device
// (class 9) whose one interface (class 9) has an Interrupt-IN endpoint.
libusb_device* hubOn(libusb_context* context) {
  auto* hub = new libusb_device;
  hub->context = context;
  libusb_device_descriptor& d = hub->descriptor;
  d.bLength = 18;
  d.bDescriptorType = 0x01;
  d.bcdUSB = 0x0200;
  d.bDeviceClass = 0x09;
  d.bMaxPacketSize0 = 64;
  d.idVendor = 0x1234;
  d.idProduct = 0x0002;
  d.bNumConfigurations = 1;
  benchfw::wire::usb::InterfaceDescriptor hubInterface;
  hubInterface.interfaceClass = 0x09;
  hubInterface.interruptIn = {0x81, 4};
  hub->interfaces.push_back(hubInterface);
  return hub;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** context) {
  if (const int error = injected("libusb_init")) return error;
  Simulation* sim = theSimulation();
  if (!sim) return LIBUSB_ERROR_OTHER;
  if (!context) return LIBUSB_ERROR_INVALID_PARAM;  // no default context here
  *context = new libusb_context;
  (*context)->front = &sim->front();
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* context) { delete context; }

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* context, libusb_device*** list) {
  if (const int error = injected("libusb_get_device_list")) return error;
  std::vector<std::unique_ptr<benchfw::wire::usb::Device>> found;
  context->front->openUsbtmc(&found);
  *list = static_cast<libusb_device**>(std::calloc(found.size() + 2, sizeof(libusb_device*)));
  if (!*list) return LIBUSB_ERROR_NO_MEM;
  (*list)[0] = hubOn(context);
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto* device = new libusb_device;
    device->context = context;
    libusb_device_descriptor& d = device->descriptor;
    // USB 2.0, 9.6.1: 18 bytes, type 1, USB 2.0, class given per interface.
    d.bLength = 18;
    d.bDescriptorType = 0x01;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = found[i]->vendorId();
    d.idProduct = found[i]->productId();
    d.bcdDevice = 0x0100;
    d.iSerialNumber = 3;
    d.bNumConfigurations = 1;
    device->interfaces = found[i]->interfaces();
    device->spare = std::move(found[i]);
    (*list)[i + 1] = device;
  }
  return static_cast<ssize_t>(found.size() + 1);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unrefDevices) {
  if (!list) return;
  if (unrefDevices)
    for (libusb_device** d = list; *d; ++d) unref(*d);
  std::free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* out) {
  *out = device->descriptor;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* device,
                                                    libusb_config_descriptor** out) {
  if (const int error = injected("libusb_get_active_config_descriptor")) return error;
  *out = const_cast<libusb_config_descriptor*>(describe(device->interfaces));
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
  if (!config) return;
  std::lock_guard lock(configurationsMutex);
  configurations.erase(config);
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** out) {
  if (const int error = injected("libusb_open")) return error;
  std::unique_ptr<benchfw::wire::usb::Device> simulated = std::move(device->spare);
  if (!simulated && device->descriptor.bDeviceClass != 0x09) {
    std::vector<std::unique_ptr<benchfw::wire::usb::Device>> found;
    device->context->front->openAll(device->descriptor.idVendor, device->descriptor.idProduct,
                                    &found);
    if (found.empty()) return LIBUSB_ERROR_NO_DEVICE;
    simulated = std::move(found.front());
  }
  {
    std::lock_guard lock(device->context->mutex);
    ++device->references;
  }
  *out = new libusb_device_handle{device, std::move(simulated)};
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  if (!handle) return;
  libusb_device* device = handle->device;
  delete handle;  // the simulated handle lets go of the interface
  unref(device);
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) {
  return handle->device;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) {
  return LIBUSB_SUCCESS;  // no kernel driver on the simulated bus
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interfaceNumber) {
  if (const int error = injected("libusb_claim_interface")) return error;
  if (!handle->simulated) return LIBUSB_ERROR_NOT_SUPPORTED;
  if (interfaceNumber < 0 || interfaceNumber > 255) return LIBUSB_ERROR_NOT_FOUND;
  return errorOf(handle->simulated->claim(static_cast<std::uint8_t>(interfaceNumber)));
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int) {
  return LIBUSB_SUCCESS;  // the simulated handle releases it when closed
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
  if (!handle->simulated) return LIBUSB_ERROR_NOT_SUPPORTED;
  return errorOf(handle->simulated->clearHalt(endpoint));
}

// Only the serial number has a string (its index in the device descriptor);
// non-ASCII characters read as '?', as libusb does.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index,
                                                   unsigned char* data, int length) {
  if (const int error = injected("libusb_get_string_descriptor_ascii")) return error;
  if (!handle->simulated || index != handle->device->descriptor.iSerialNumber || length < 1)
    return LIBUSB_ERROR_PIPE;
  std::string text;
  if (const Result r = handle->simulated->serialNumber(&text); r != Result::ok) return errorOf(r);
  const int n = std::min(static_cast<int>(text.size()), length - 1);
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    data[i] = c < 0x80 ? c : '?';
  }
  data[n] = 0;
  return n;
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets) {
  if (isoPackets != 0) return nullptr;  // no isochronous endpoints here
  return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) { std::free(transfer); }

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
  if (const int error = injected("libusb_submit_transfer")) return error;
  if (!transfer->dev_handle->simulated) return LIBUSB_ERROR_NOT_SUPPORTED;
  libusb_context* context = transfer->dev_handle->device->context;
  {
    std::lock_guard lock(context->mutex);
    if (context->inFlight.count(transfer)) return LIBUSB_ERROR_BUSY;
    context->inFlight.insert(transfer);
    context->queue.push_back(transfer);
  }
  context->changed.notify_all();
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
  libusb_context* context = transfer->dev_handle->device->context;
  {
    std::lock_guard lock(context->mutex);
    if (!context->inFlight.count(transfer)) return LIBUSB_ERROR_NOT_FOUND;
  }
  transfer->dev_handle->simulated->cancel();
  return LIBUSB_SUCCESS;
}

// Runs the next submitted transfer and calls its callback; with none
// waiting, waits (up to libusb's own 60 s) for one to be submitted or for
// *completed to be set.
int LIBUSB_CALL libusb_handle_events_completed(libusb_context* context, int* completed) {
  if (const int error = injected("libusb_handle_events_completed")) return error;
  std::unique_lock lock(context->mutex);
  const auto ready = [&] { return !context->queue.empty() || (completed && *completed); };
  if (!context->changed.wait_for(lock, 60s, ready) || context->queue.empty()) return 0;
  libusb_transfer* transfer = context->queue.front();
  context->queue.pop_front();
  lock.unlock();
  if (!endedByTest(transfer)) perform(transfer);
  lock.lock();
  context->inFlight.erase(transfer);
  // Under the mutex, so that a callback's mark is seen by a thread waiting here.
  if (transfer->callback) transfer->callback(transfer);
  lock.unlock();
  context->changed.notify_all();
  return 0;
}

// Waits up to `timeoutMs` for a transfer on `endpoint` to be running;
// 1 if one is, 0 if none came.
__attribute__((visibility("default"))) int benchfw_fake_libusb_await_transfer(
    unsigned char endpoint, unsigned timeoutMs) {
  std::unique_lock lock(running.mutex);
  return running.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return running.endpoints.count(endpoint) > 0; })
             ? 1
             : 0;
}

// Makes the next call of the libusb function named `call` return `error`
// (a LIBUSB_ERROR_*) without doing anything; or, with `call` "transfer
// 0xEP" (the endpoint's address, two lowercase hex digits), the next
// transfer on that endpoint end with `error` as its libusb_transfer_status.
// 0 takes that back.
__attribute__((visibility("default"))) void benchfw_fake_libusb_fail(const char* call, int error) {
  std::lock_guard lock(failuresMutex);
  if (error == 0)
    failures.erase(call);
  else
    failures[call] = error;
}

}  // extern "C"
