// benchfw-sim: the simulated instrument on a raw SCPI socket, and on
// VXI-11, HiSLIP, a serial line and a simulated GPIB bus when asked, found
// by multicast DNS when asked. See
// sim/README.md and `benchfw-sim --help`.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "sim/app/options.h"
#include "sim/core/dialogue_log.h"
#include "sim/core/instrument.h"
#include "sim/fronts/gpib/gpib_bus.h"
#include "sim/fronts/hislip/hislip_server.h"
#include "sim/fronts/mdns/mdns_responder.h"
#include "sim/fronts/raw_socket/raw_socket_server.h"
#include "sim/fronts/serial/serial_front.h"
#include "sim/fronts/vxi11/vxi11_server.h"

using namespace benchfw::sim;

namespace {

// Every thread inherits this mask, so the two stop signals reach only the
// main thread's sigtimedwait.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks until SIGINT or SIGTERM is pending and returns which one. It relies on main having
// blocked both signals before any thread starts; unblocked, their default action would end the
// process instead of being collected here. sigtimedwait returns -1 on its one-second timeout or an
// interruption, and the loop then simply asks again.
int waitForStopSignal() {
  const sigset_t set = stopSignals();
  const timespec tick{1, 0};
  while (true) {
    const int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig > 0) return sig;
  }
}

// The services the simulator serves, as multicast DNS names them. VXI-11
// is found through its portmapper, as LXI instruments announce it; the
// LXI service, whose own port would be a web page this simulator does not
// have, points there too.
std::vector<MdnsService> announcedServices(const SimOptions& options, const RawSocketServer& raw,
                                           const Vxi11Server& vxi11, const HislipServer& hislip) {
  // The raw SCPI port is announced whatever else is enabled, and the enabled flags decide the
  // rest, so a disabled server's port is never read.
  std::vector<MdnsService> services = {{"_scpi-raw._tcp", raw.port()}};
  if (options.vxi11.enabled) {
    services.push_back({"_vxi-11._tcp", vxi11.portmapperPort()});
    services.push_back({"_lxi._tcp", vxi11.portmapperPort()});
  }
  if (options.hislip.enabled) services.push_back({"_hislip._tcp", hislip.port()});
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  std::string error;
  // argv[0] is skipped. A bad command line exits with 2, apart from the 1 used when a front or the
  // log cannot be set up.
  if (!parseOptions(argc - 1, argv + 1, options, error)) {
    std::fprintf(stderr, "benchfw-sim: %s\nTry 'benchfw-sim --help'.\n", error.c_str());
    return 2;
  }
  // Help is checked before version, so a command line giving both prints only the usage.
  if (options.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("benchfw-sim %s\n", BENCHFW_SIM_VERSION);
    return 0;
  }

  // A shell starts background jobs with SIGINT ignored; we want it.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  const sigset_t set = stopSignals();
  // This must come before any start() below, or a thread started earlier would keep the signals
  // unblocked and could take one, ending the process by the default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a peer that has closed then fails with EPIPE rather than killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  DialogueLog log;
  if (!options.logPath.empty() && !log.open(options.logPath, &error)) {
    std::fprintf(stderr, "benchfw-sim: %s\n", error.c_str());
    return 1;
  }
  Instrument instrument(options.instrument, log);
  RawSocketServer server(instrument);
  if (!server.bind(options.listenAddress, options.port, &error)) {
    std::fprintf(stderr, "benchfw-sim: %s\n", error.c_str());
    return 1;
  }
  // The callback may run more than once: the first run prints the endpoint, and later ones only
  // say the instrument is up again. It captures first, server and instrument by reference, and all
  // three live until main returns.
  bool first = true;
  server.onListening([&] {
    if (first)
      std::fprintf(stderr, "benchfw-sim: listening on %s, %s application running\n",
                   server.endpoint().c_str(), appName(instrument.runningApp()));
    else
      std::fprintf(stderr, "benchfw-sim: up again, %s application running\n",
                   appName(instrument.runningApp()));
    first = false;
  });
  // deafAtStart comes from --listen-delay in milliseconds; a value of 1500 prints as 1.500 s.
  const auto deaf = options.instrument.faults.deafAtStart;
  if (deaf.count() > 0)
    std::fprintf(stderr, "benchfw-sim: port %s reserved, refusing connections for %.3f s\n",
                 server.endpoint().c_str(), static_cast<double>(deaf.count()) / 1000.0);
  // Built even when VXI-11 is off, since announcedServices takes it by reference; it is bound and
  // started only when enabled. The HiSLIP server below is handled the same way.
  Vxi11Server vxi11(instrument, options.vxi11);
  if (options.vxi11.enabled) {
    if (!vxi11.bind(options.listenAddress, &error)) {
      std::fprintf(stderr, "benchfw-sim: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "benchfw-sim: VXI-11 on %s, portmapper port %u, core port %u\n",
                 options.listenAddress.c_str(), unsigned{vxi11.portmapperPort()},
                 unsigned{vxi11.corePort()});
    instrument.addFront(&vxi11);
    vxi11.start();
  }
  HislipServer hislip(instrument, options.hislip);
  if (options.hislip.enabled) {
    if (!hislip.bind(options.listenAddress, &error)) {
      std::fprintf(stderr, "benchfw-sim: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "benchfw-sim: HiSLIP on %s\n",
                 endpointText(options.listenAddress, hislip.port()).c_str());
    instrument.addFront(&hislip);
    hislip.start();
  }
  // Built after the VXI-11 and HiSLIP binds, so the ports announcedServices reads are the ones
  // those binds produced. An empty mDNS name leaves it unbound and unstarted.
  MdnsResponder mdns(instrument, options.mdnsName,
                     announcedServices(options, server, vxi11, hislip));
  if (!options.mdnsName.empty()) {
    if (!mdns.bind(options.listenAddress, &error)) {
      std::fprintf(stderr, "benchfw-sim: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "benchfw-sim: mDNS as %s\n", mdns.description().c_str());
    mdns.start();
  }
  SerialFront serial(instrument, options.baud);
  if (options.serial) {
    if (!serial.open(&error)) {
      std::fprintf(stderr, "benchfw-sim: %s\n", error.c_str());
      return 1;
    }
    // A baud of 0 means the line is not paced.
    const std::string speed =
        options.baud ? std::to_string(options.baud) + " baud" : std::string("unpaced");
    std::fprintf(stderr, "benchfw-sim: serial line %s (%s)\n", serial.path().c_str(),
                 speed.c_str());
    if (!serial.hangsUp())
      std::fprintf(stderr,
                   "benchfw-sim: the serial line cannot hang up without CAP_SYS_ADMIN: a "
                   "restart only silences it\n");
    instrument.addFront(&serial);
    serial.start();
  }
  GpibBus gpib(instrument);
  if (!options.gpibPath.empty()) {
    if (!gpib.bind(options.gpibPath, &error)) {
      std::fprintf(stderr, "benchfw-sim: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "benchfw-sim: GPIB bus on %s, instrument at address %u\n",
                 options.gpibPath.c_str(), options.instrument.gpibAddress);
    instrument.addFront(&gpib);
    gpib.start();
  }
  // The raw socket front is added and started after every optional front, and the instrument
  // itself starts last, once all its fronts are in place.
  instrument.addFront(&server);
  server.start();
  instrument.start();

  const int sig = waitForStopSignal();
  log.line("instrument", std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  // Shutdown stops the instrument first, then removes each front from the instrument before
  // stopping that front.
  instrument.stop();
  instrument.removeFront(&server);
  server.stop();
  if (options.vxi11.enabled) {
    instrument.removeFront(&vxi11);
    vxi11.stop();
  }
  if (options.hislip.enabled) {
    instrument.removeFront(&hislip);
    hislip.stop();
  }
  if (options.serial) {
    instrument.removeFront(&serial);
    serial.stop();
  }
  instrument.removeFront(&gpib);
  gpib.stop();
  mdns.stop();
  std::fprintf(stderr, "benchfw-sim: stopped\n");
  return 0;
}
