// The instrument's serial port, as a pseudo-terminal: the simulator holds
// the master side and a client opens the slave (/dev/pts/N) as it would a
// serial line, e.g. as ASRL/dev/pts/N::INSTR.
//
// A serial line is one client, always there: the instrument talks to
// whoever has the port open, with one Session for as long as the line
// stays up. Responses are pushed as they are ready, as on a raw socket.
//
// The line speed is simulated (line_pace.h): bytes cross the line at
// baud / 10 per second in each direction, so a client's writes wait as they
// would on a real line once the pseudo-terminal's buffer is full; 0 leaves
// the line as fast as the pseudo-terminal goes.
// The client's own line settings (speed, parity) are not looked at: a
// pseudo-terminal carries none.
//
// A restart takes the line down: the instrument stops answering and the
// line hangs up (TIOCVHANGUP on the slave: every descriptor the client
// holds on it is dead, reads see the end and writes fail), and what was on
// its way is dropped; until the instrument is back, whatever arrives is
// lost. The master side stays open throughout, so the slave keeps its path
// and the client opens it again as before. A fault that drops or resets
// the client's connection hangs the line up the same way. Hanging up takes
// CAP_SYS_ADMIN; without it the line only goes silent (hangsUp() tells).
#ifndef BENCHFW_SIM_FRONTS_SERIAL_SERIAL_FRONT_H
#define BENCHFW_SIM_FRONTS_SERIAL_SERIAL_FRONT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/core/instrument.h"
#include "sim/core/session.h"
#include "sim/fronts/serial/line_pace.h"
#include "sim/fronts/server_base.h"

namespace benchfw::sim {

class SerialFront : public Front {
 public:
  SerialFront(Instrument& instrument, std::uint32_t baud);
  ~SerialFront() override;
  SerialFront(const SerialFront&) = delete;
  SerialFront& operator=(const SerialFront&) = delete;

  // Makes the pseudo-terminal; false with `error` set when it cannot.
  bool open(std::string* error);
  // The slave's path, e.g. "/dev/pts/3", for the whole run.
  const std::string& path() const { return path_; }
  // Whether the line can hang up, or only go silent.
  bool hangsUp() const { return hangsUp_; }

  // The line's thread; stop() ends it (idempotent).
  void start();
  void stop();

  void instrumentDown() override;
  void instrumentUp() override;

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void serveInput(Clock::time_point now);
  void serveOutput(Clock::time_point now);
  void followInstrument();
  bool ensureSession();
  // The session is of the instrument's present life, and it is up.
  bool sessionCurrent() const;
  void dropSession(const std::string& why, bool hangUp);
  bool hangUpLocked();
  bool reopenHolderLocked();

  Instrument& instrument_;
  const std::uint32_t baud_;
  int master_ = -1;
  std::string path_;
  bool hangsUp_ = false;
  Wakeup wakeup_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // The line's lock: the hang-ups, and response bytes crossing the line
  // (none may cross once a restart has hung it up).
  std::mutex lineMutex_;
  // The slave side, held open by the simulator itself so that the line
  // keeps raw settings between clients; reopened after each hang-up.
  int holder_ = -1;
  std::string output_;  // response bytes not yet across the line
  Clock::time_point outputStalledSince_{};

  // The line thread's own.
  std::unique_ptr<Session> session_;
  std::uint64_t sessionGeneration_ = 0;
  unsigned nextClient_ = 1;
  LinePace in_;
  LinePace out_;
};

}  // namespace benchfw::sim

#endif
