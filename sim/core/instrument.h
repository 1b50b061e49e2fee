// The simulated bench instrument, independent of how clients reach it.
//
// One Instrument is shared by every front (raw SCPI socket, VXI-11, and any
// other way in): it holds what a real instrument holds once, whoever talks
// to it -- the running application, the stored firmware images
// (image_store.h), the SCPI error queue (error_queue.h), the device lock
// (device_lock.h), the faults of the run (faults.h), and whether the
// instrument is up at all. Each client talks to it through its own Session
// (session.h), which holds what a real instrument keeps per interface: the
// input being parsed and the output queue.
//
// Threading: every public member is safe to call from any thread. Commands
// run one at a time under the instrument's mutex, as on a real instrument
// with one command processor. Fronts are called from the instrument's own
// timer thread, never while that mutex is held, so a front may call back
// into the Instrument.
//
// Restart: a restart command takes the instrument down at once (the
// generation number goes up, so every Session made before it is dead and its
// front must drop the client), waits the configured restart time, switches
// to the application that was asked for (unless a fault says otherwise) and
// tells the fronts with instrumentUp(). Going down follows one handshake
// for every front, so that a client which sees its connection end always
// finds the instrument refusing new ones:
//   1. the instrument calls instrumentDown() on every front; each refuses
//      new clients before it returns, then drops the clients it has;
//   2. once every front has returned, the restart is announced
//      (waitUntilDownAnnounced());
//   3. a Session killed by the restart reports itself dead only after the
//      announcement, so its front drops the client no earlier.
#ifndef BENCHFW_SIM_CORE_INSTRUMENT_H
#define BENCHFW_SIM_CORE_INSTRUMENT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/app.h"
#include "sim/core/commands.h"
#include "sim/core/device_lock.h"
#include "sim/core/dialogue_log.h"
#include "sim/core/error_queue.h"
#include "sim/core/faults.h"
#include "sim/core/image_store.h"
#include "sim/core/program_parser.h"

namespace benchfw::sim {

struct InstrumentConfig {
  App startApp = App::main;
  std::string maker = "BENCHLAB";
  std::string model = "BL-7000";
  std::string serial = "SN000123";
  // Firmware versions before any download (major << 16 | minor << 8 | patch,
  // as in the image header); a stored placeholder image brings its own.
  std::uint32_t mainVersion = 0x020500;
  std::uint32_t subVersion = 0x010301;
  // Store any bytes as an image instead of checking the placeholder header.
  bool acceptAnyImage = false;
  std::chrono::milliseconds restartTime{3000};
  std::size_t errorQueueDepth = 30;
  // The instrument's primary address on a GPIB bus (no secondary address),
  // and so also the device a VXI-11 gateway names "gpib0,<address>".
  unsigned gpibAddress = 17;
  // Where each accepted image is written as main.bin / sub.bin; empty: not.
  std::string saveImagesDir;
  // How much of one program message each client's input buffer holds.
  InputLimits input;
  // Clients served at once over every front; one more is refused.
  std::size_t maxClients = 64;
  // A connection that has been quiet this long is closed; zero: never.
  // Quiet means nothing arrived and the instrument owed the client nothing
  // (a response it is still working on keeps the connection busy). The
  // default is well past the 120 s a client such as the updater may sit
  // silent waiting for an answer.
  std::chrono::milliseconds idleTimeout{300000};
  Faults faults;
};

// A front is one way in to the instrument: a TCP server, and so also a
// serial line, a USB endpoint or a GPIB bus. It makes a Session per client,
// and follows the instrument's restarts (the handshake above). Called from
// the instrument's timer thread.
class Front {
 public:
  virtual ~Front() = default;
  // The instrument has gone down: refuse new clients before returning,
  // then drop the ones already served.
  virtual void instrumentDown() = 0;
  // The instrument is up (also the first time, after start()): serve again.
  virtual void instrumentUp() = 0;
};

// What executing one program message unit produced (for Session).
struct Execution {
  // A query's response (without separator or terminator); none for a command.
  std::optional<std::string> response;
  // When the response may be read: at once, later, or never (*OPC? faults).
  std::chrono::steady_clock::time_point readyAt{};
  bool neverReady = false;
  // The response goes out without its terminating line feed (a fault).
  bool unterminated = false;
  // The unit restarted the instrument, or the session was already stale:
  // the session is dead now.
  bool sessionDead = false;
  // A fault resets the session's connection right after this unit; its
  // response is never sent.
  bool resetConnection = false;
};

// One command for Instrument::execute(), with what the session knows.
struct CommandRequest {
  CommandId id = CommandId::cls;
  // The definite-length block that came with it, if any.
  const std::vector<std::uint8_t>* block = nullptr;
  // Some other parameter text came with it.
  bool hasOtherParameter = false;
  // Status byte bits only the session knows (MAV), for *STB?.
  std::uint8_t sessionStatus = 0;
  // The generation the session was made in: a stale session runs nothing.
  std::uint64_t generation = 0;
  std::string client;  // for the log
};

class Instrument {
 public:
  Instrument(InstrumentConfig config, DialogueLog& log);
  ~Instrument();  // stops the timer thread
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Fronts must be added before start() and outlive the Instrument's
  // stop() (or be removed first). A front must not add or remove fronts
  // from inside its callbacks.
  void addFront(Front* front);
  void removeFront(Front* front);

  // Starts the timer thread; the instrument comes up at once, or after
  // Faults::deafAtStart. stop() ends the thread (idempotent).
  void start();
  void stop();

  bool isUp() const;
  // Goes up by one each time the instrument goes down; a Session remembers
  // the generation it was made in and is dead once it changed.
  std::uint64_t generation() const;
  App runningApp() const;
  // Waits up to `bound` until the instrument is up; false if it is not.
  bool waitUntilUp(std::chrono::milliseconds bound) const;
  // Waits up to `bound` until every front has returned from
  // instrumentDown() for the latest restart (step 2 of the handshake);
  // false if that did not happen.
  bool waitUntilDownAnnounced(std::chrono::milliseconds bound) const;

  // The status byte as *STB? and a serial poll see it, without MAV (which
  // only a Session knows): bit 2 (4) set while the error queue holds an
  // entry.
  std::uint8_t statusSummary() const;

  // Adds an entry to the error queue.
  void pushError(ErrorEntry entry);

  // Runs one command (called by Session). Faults in it (wrong parameters,
  // a refused image, ...) go to the error queue.
  Execution execute(const CommandRequest& request);

  // Takes one of the config's maxClients places for a new client, over any
  // front; false when every place is taken. A client admitted leaves with
  // clientLeft().
  bool admitClient();
  void clientLeft();

  DeviceLock& deviceLock() { return lock_; }
  FaultInjector& faults() { return faults_; }

  // Images stored so far by downloads in this run (for tests).
  std::optional<std::vector<std::uint8_t>> storedImage(App app) const;
  // The error queue as it stands (for tests).
  std::vector<ErrorEntry> errorQueue() const;

  const InstrumentConfig& config() const { return config_; }
  DialogueLog& log() { return log_; }

 private:
  struct PendingRestart {
    std::chrono::steady_clock::time_point upAt;
    App app;
  };

  std::string identityLocked() const;
  bool parametersFitLocked(const CommandRequest& request);
  void downloadLocked(App app, const CommandRequest& request);
  std::string queryLocked(const CommandRequest& request, Execution& execution);
  void scheduleRestartLocked(App app);
  void timerLoop();
  void tellFronts(bool up);

  const InstrumentConfig config_;
  DialogueLog& log_;
  FaultInjector faults_;
  DeviceLock lock_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool up_ = false;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  App app_;
  ImageStore images_;
  ErrorQueue errors_;
  std::optional<PendingRestart> restart_;
  std::size_t clients_ = 0;
  bool downNotified_ = false;
  std::uint64_t announcedGeneration_ = 0;  // latest restart every front has refused for
  // Held while fronts are called, so that removeFront() returns only once
  // no call to the removed front is running.
  std::mutex frontMutex_;
  std::vector<Front*> fronts_;
  std::thread timer_;
};

}  // namespace benchfw::sim

#endif
