// A whole update over USB: the updater's own code (its library, with the
// program's sleep and clock) and our VISA library in one process with the
// simulated instrument, whose USB front stands in for libusb. The standard
// error must be what a user sees over any other route -- here compared
// with a raw socket update of the same simulated instrument run the same
// way -- and the stored images byte for byte the embedded ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "driver/run_frame.h"
#include "expected_stderr.h"
#include "payload/images.h"
#include "scratch_dir.h"
#include "sim/fronts/raw_socket/raw_socket_server.h"
#include "usb_instrument.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

sim::InstrumentConfig instrumentConfig() {
  sim::InstrumentConfig config;
  config.restartTime = 1s;
  config.acceptAnyImage = !placeholderImages();  // real firmware has no header to check
  return config;
}

// Runs the updater's entry point on `resource` here, its standard error
// caught in `path`; returns the exit status and the text.
int runUpdaterHere(const std::string& resource, const std::string& path, std::string* err) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  std::string arg = resource;
  char program[] = "benchfw";
  char* argv[] = {program, arg.data(), nullptr};
  const int status = runFrame(2, argv);
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(path, std::ios::binary);
  err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return status;
}

void expectImagesStored(const sim::Instrument& instrument) {
  const auto main = instrument.storedImage(sim::App::main);
  const auto sub = instrument.storedImage(sim::App::sub);
  ASSERT_TRUE(main && sub);
  EXPECT_TRUE(
      std::equal(main->begin(), main->end(), mainAppImage, mainAppImage + kMainAppImageSize))
      << "the stored main image differs from the embedded one";
  EXPECT_TRUE(std::equal(sub->begin(), sub->end(), subAppImage, subAppImage + kSubAppImageSize))
      << "the stored sub image differs from the embedded one";
}

// The update over USB, its resource name put back to the raw socket's.
std::string updateOverUsb(const sim::UsbDeviceConfig& device, const ScratchDir& dir,
                          const std::string& shownAs, const sim::UsbFaults& faults = {}) {
  sim::InstrumentConfig config = instrumentConfig();
  config.faults.usb = faults;
  UsbInstrument usb(config, device, {}, dir.path() + "/usb.log");
  std::string err;
  EXPECT_EQ(runUpdaterHere(usb.resource(), dir.path() + "/usb.err", &err), 0);
  EXPECT_EQ(err, Texts{usb.resource()}.fullUpdate());
  expectImagesStored(usb.instrument());
  for (auto at = err.find(usb.resource()); at != std::string::npos;
       at = err.find(usb.resource(), at + shownAs.size()))
    err.replace(at, usb.resource().size(), shownAs);
  return err;
}

TEST(UsbUpdate, SameOutputAsOverTheRawSocket) {
  ::signal(SIGPIPE, SIG_IGN);  // the simulator's socket server, here in-process
  const ScratchDir dir("usb-update");
  std::string rawErr;
  std::string rawResource;
  {
    sim::DialogueLog log;
    sim::Instrument instrument(instrumentConfig(), log);
    sim::RawSocketServer server(instrument);
    std::string error;
    ASSERT_TRUE(server.bind("127.0.0.1", 0, &error)) << error;
    instrument.addFront(&server);
    server.start();
    instrument.start();
    rawResource = "TCPIP0::127.0.0.1::" + std::to_string(server.port()) + "::SOCKET";
    EXPECT_EQ(runUpdaterHere(rawResource, dir.path() + "/raw.err", &rawErr), 0);
    expectImagesStored(instrument);
    instrument.stop();
    instrument.removeFront(&server);
    server.stop();
  }
  EXPECT_EQ(rawErr, Texts{rawResource}.fullUpdate());
  EXPECT_EQ(updateOverUsb({}, dir, rawResource), rawErr);
}

// A full-speed device without an Interrupt-IN endpoint: 64-byte packets,
// the status byte polled in the control reply.
TEST(UsbUpdate, FullSpeedDeviceWithoutInterruptEndpoint) {
  const ScratchDir dir("usb-update-fs");
  sim::UsbDeviceConfig device;
  device.maxPacket = 64;
  device.interruptEndpoint = false;
  updateOverUsb(device, dir, "");
}

// A device that does what the standard allows and ours does not by
// default: a service request left unread on Interrupt-IN, so that every
// status poll is first answered "Interrupt-IN busy"; alignment bytes up to
// a packet instead of zero-length packets.
TEST(UsbUpdate, DeviceUsingWhatTheStandardAllows) {
  const ScratchDir dir("usb-update-legal");
  sim::UsbFaults legal;
  legal.queuedNotification = std::array<std::uint8_t, 2>{0x81, 0x40};  // USB488 1.0, 3.4.2: SRQ
  legal.interruptBusy = true;
  legal.padInsteadOfZeroLength = true;
  updateOverUsb({}, dir, "", legal);
}

}  // namespace
}  // namespace benchfw::test
