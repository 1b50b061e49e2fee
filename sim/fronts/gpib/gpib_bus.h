// The instrument on a simulated GPIB bus (benchfw-sim --gpib PATH): a Unix
// stream socket through which a stand-in for the GPIB driver's library
// (the tests' fake libgpib.so.0) acts as the bus controller, one
// connection per device descriptor (wire/sim_gpib_bus.h).
//
// A bus has no connection to lose: it stays, and the device at the
// instrument's address (InstrumentConfig::gpibAddress, and the secondary
// address given to the front, if any) is on it or not. While the
// instrument is up the device is one Session (a talker sends only when
// addressed: ResponseMode::polled) shared by every descriptor that
// addresses it. A restart takes it off the
// bus -- a write finds no listener, a read or serial poll waits for a
// talker in vain until its time-out -- and brings it back with a new
// Session, its input and output forgotten, as after power-up. A fault that
// drops a client (a dropped download, a reset) does the same to the device
// without a restart. A listener check finds the device at its address
// while it is on the bus, and changes nothing on it. Nothing answers at
// any other address: a device with a secondary address listens only when
// addressed with it.
#ifndef BENCHFW_SIM_FRONTS_GPIB_GPIB_BUS_H
#define BENCHFW_SIM_FRONTS_GPIB_GPIB_BUS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/instrument.h"
#include "sim/core/session.h"
#include "sim/fronts/server_base.h"
#include "wire/sim_gpib_bus.h"

namespace benchfw::sim {

class GpibBus : public Front {
 public:
  // `secondaryAddress` (0..30): the device listens and talks only at the
  // instrument's primary address followed by it; none: at the primary
  // address alone.
  explicit GpibBus(Instrument& instrument,
                   std::optional<std::uint8_t> secondaryAddress = std::nullopt);
  ~GpibBus() override;  // stops, and removes the socket file
  GpibBus(const GpibBus&) = delete;
  GpibBus& operator=(const GpibBus&) = delete;

  // Listens on a Unix socket at `path` (a stale socket left there is
  // replaced; any other file is not); false with *error set.
  bool bind(const std::string& path, std::string* error);
  // Starts the bus's thread; stop() ends every connection and joins it
  // (idempotent).
  void start();
  void stop();

  void instrumentDown() override;
  void instrumentUp() override;

 private:
  // The device on the bus in one life of the instrument.
  struct Device {
    std::shared_ptr<Session> session;  // null while it is off the bus
    std::uint64_t generation = 0;      // the instrument's life it was made in
  };
  using Clock = std::chrono::steady_clock;

  void serveLoop();
  // Takes one request from a descriptor's connection and answers it; false
  // when the connection is to go.
  bool serveOne(int fd, const std::string& name);
  void handle(const wire::sim_gpib_bus::Request& request, const std::vector<std::uint8_t>& data,
              wire::sim_gpib_bus::Reply* reply, std::vector<std::uint8_t>* out);
  void write(const wire::sim_gpib_bus::Request& request, const std::vector<std::uint8_t>& data,
             wire::sim_gpib_bus::Reply* reply);
  void findListener(const wire::sim_gpib_bus::Request& request, wire::sim_gpib_bus::Reply* reply);
  void read(const wire::sim_gpib_bus::Request& request, Clock::time_point deadline,
            wire::sim_gpib_bus::Reply* reply, std::vector<std::uint8_t>* out);
  // Waits out a serial poll the faults hold back; false when it is held
  // past `deadline` (the controller's time-out) or stop() came first.
  bool pollAnsweredBefore(Clock::time_point deadline);
  // The device the request addresses; an empty Device when nothing is there.
  Device addressed(const wire::sim_gpib_bus::Request& request);
  // A fault dropped the device's session: it comes back at once, afresh.
  void renew(const Device& failed);
  // Waits until `deadline` or stop(): a controller waiting for a talker
  // that is not there.
  void waitUntil(Clock::time_point deadline) const;
  bool receiveAll(int fd, std::uint8_t* data, std::size_t size) const;

  Instrument& instrument_;
  const unsigned address_;
  const std::uint8_t secondary_;  // wire::sim_gpib_bus::kNoSecondary for none
  const std::string deviceName_;  // "gpib17", for the log
  std::string path_;
  int listenFd_ = -1;
  Wakeup wakeup_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  std::mutex mutex_;
  Device device_;
};

}  // namespace benchfw::sim

#endif
