// benchfw's entry point without the rehearsal build's refusal of every
// instrument but a simulated one on this machine, for a USB resource
// through the stand-in for libusb-1.0. It checks instead that the libusb
// it has loaded is that stand-in, whose bus carries nothing but the
// simulated instrument, and refuses otherwise: placeholder images must
// never reach a real instrument.
#include <dlfcn.h>

#include <cstdio>

#include "driver/run_frame.h"

int main(int argc, char** argv) {
  if (::dlsym(RTLD_DEFAULT, "benchfw_fake_libusb_await_transfer") == nullptr) {
    std::fprintf(stderr, "usb_updater: libusb-1.0 here is not the tests' stand-in\n");
    return 1;
  }
  return benchfw::runFrame(argc, argv);
}
