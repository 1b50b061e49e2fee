// What every socket front of the simulator does the same way, so that the
// raw socket, VXI-11 and HiSLIP differ only in how they serve one
// connection:
//
//  * ports bound once, when the server is set up, and kept for the whole
//    run: a stream port listens while the instrument is up and is bound
//    but not listening while it is down, so a client is refused at once
//    and nobody else can take the port meanwhile; a datagram port is read
//    throughout (serve() decides what a datagram gets while down);
//  * one acceptor thread that owns the ports, woken from other threads
//    through an eventfd, and one thread per connection; finished
//    connections are joined and closed by the acceptor;
//  * the limits of the instrument's config: at most maxClients served at
//    once (over every front), and connections quiet for idleTimeout closed.
//    A client beyond the limit, or one whose thread cannot be started, is
//    closed at once and logged; the simulator goes on serving the others.
//    When accept itself fails for want of descriptors or memory, the
//    listener pauses briefly instead of spinning on a port that stays
//    readable, and says so once;
//  * the restart handshake of instrument.h: on instrumentDown() the
//    acceptor first stops listening, then asks every connection of the
//    earlier life to go, and only then does instrumentDown() return;
//  * how a connection waits for its client's bytes: a tick at a time, so
//    that between ticks it can look at drop and stop requests and at its
//    idle time, and with the same reading of what recv reports.
//
// A front that is not a socket (a serial line, a simulated USB device or
// GPIB bus) implements Front itself and follows the same handshake.
#ifndef BENCHFW_SIM_FRONTS_SERVER_BASE_H
#define BENCHFW_SIM_FRONTS_SERVER_BASE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/instrument.h"
#include "sim/fronts/socket_address.h"
#include "wire/gather_write.h"

namespace benchfw::sim {

// Wakes a poll loop from other threads: an eventfd the loop polls beside
// its sockets.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // -1 when the eventfd could not be made (errno tells why).
  int fd() const { return fd_; }
  void signal();
  // Called by the loop once poll reports the eventfd readable.
  void drain();

 private:
  int fd_;
};

class ServerBase : public Front {
 public:
  ServerBase(const ServerBase&) = delete;
  ServerBase& operator=(const ServerBase&) = delete;
  ~ServerBase() override;

  // Starts the acceptor thread; stop() drops every connection and joins
  // every thread (idempotent). A derived server calls stop() in its own
  // destructor, before anything serve() uses is gone.
  void start();
  void stop();

  void instrumentDown() override;
  void instrumentUp() override;

  // Called on the acceptor thread each time the stream ports start
  // listening (the first time, and after each restart).
  void onListening(std::function<void()> callback) { onListening_ = std::move(callback); }

  // Sends every byte of the pieces on a client's socket, or gives up on a
  // client that has gone or has taken nothing for a while.
  static bool sendAll(int fd, std::span<const wire::ConstBuffer> parts);

 protected:
  struct Connection {
    int fd = -1;
    std::string name;              // "raw#3", for the log
    std::string peer;              // "127.0.0.1:40122"
    std::uint64_t generation = 0;  // the instrument's life it was accepted in
    std::atomic<bool> dropRequested{false};
    std::atomic<bool> finished{false};
    std::thread thread;
    // Since when nothing has arrived and the instrument has owed the client
    // nothing (only the connection's own thread touches it).
    std::chrono::steady_clock::time_point quietSince = std::chrono::steady_clock::now();
  };
  // How serve() ended a connection: why, and whether to abort it (TCP RST)
  // rather than close it in order.
  struct Ending {
    std::string reason;
    bool reset = false;
  };

  explicit ServerBase(Instrument& instrument);

  // The address every port is bound to (an IPv4 or IPv6 literal); false
  // with `error` set when it is none, or when the wake-up cannot be made.
  bool useAddress(const std::string& address, std::string* error);
  // Binds a port (0: a free one, picked now and kept for the run); its
  // index, or -1 with errno set. Connections to a stream port are named
  // "<kind>#N".
  int addStreamPort(std::uint16_t port, const std::string& kind);
  // A datagram port on the address, or with `anyIpv4` on every IPv4
  // address of the machine (sharing the number with other sockets, and
  // telling each datagram's destination and interface as IP_PKTINFO): what
  // a service needs that must hear broadcasts while bound to one address.
  int addDatagramPort(std::uint16_t port, bool anyIpv4 = false);
  std::uint16_t port(int index) const { return ports_[index].port; }
  int portFd(int index) const { return ports_[index].fd; }
  const std::string& address() const { return address_; }

  // Serves one connection, on its own thread, until it ends. It must
  // return soon once connection.dropRequested or stopping() turns true.
  virtual Ending serve(Connection& connection) = 0;

  // How long one wait for a client's bytes lasts before the connection
  // looks at drop and stop requests, the instrument and its idle time.
  static constexpr int kConnectionTickMs = 50;

  // What one wait for a client's bytes came to.
  struct Received {
    enum class Kind {
      data,    // `size` bytes taken
      quiet,   // nothing arrived for a tick
      retry,   // readable, yet nothing taken (interrupted): wait again
      closed,  // the client closed its end
      failed,  // recv failed, `error` says why
    };
    Kind kind = Kind::quiet;
    std::size_t size = 0;
    int error = 0;
  };
  // Waits up to a tick for the client's bytes and takes what has come, at
  // most `room` bytes (more than 0).
  static Received receiveSome(int fd, void* into, std::size_t room);
  // True when the client's bytes (or its end) wait on `fd` within a tick.
  static bool readable(int fd);
  // Why a connection ends on a receive that came to `closed` or `failed`.
  static Ending receiveEnded(const Received& received);
  // A datagram waits on datagram port `index` (on the acceptor thread).
  virtual void datagramArrived(int index) { (void)index; }

  bool stopping() const { return stopping_; }

  // The idle time-out. serve() calls busy() when bytes arrive and while the
  // instrument is still working on a response for the client (an image
  // being processed, a delayed *OPC?), and ends the connection with the
  // Ending that idle() returns once the connection has been quiet too long.
  static void busy(Connection& connection);
  std::optional<Ending> idle(const Connection& connection) const;

  // Seams for tests: the two steps of taking a client that run out of
  // resources (descriptors, memory, threads). Each fails the way the
  // system call or std::thread does: -1 with errno set, or a throw.
  virtual int acceptConnection(int listenFd, SocketAddress* peer, socklen_t* length);
  virtual std::thread startConnectionThread(std::function<void()> body);

  Instrument& instrument_;

 private:
  struct Port {
    int type = 0;  // SOCK_STREAM or SOCK_DGRAM
    std::uint16_t port = 0;
    std::string kind;
    int fd = -1;
    bool anyIpv4 = false;  // bound to 0.0.0.0, not to the address
    bool listening = false;
    // accept failed for want of resources: the port is not polled until
    // then, and the shortage is reported once, until a client is served
    // again.
    std::chrono::steady_clock::time_point pausedUntil{};
    bool shortReported = false;
  };

  bool rebind(Port& port);
  void acceptLoop();
  int pollTimeoutMs() const;
  void followInstrument();
  void acceptOne(Port& port);
  void acceptFailed(Port& port, int error);
  void reportShortage(Port& port, const std::string& text);
  void refuse(int fd, const Port& port, const std::string& peer, const std::string& why);
  void run(Connection& connection);
  void reapFinished(bool all);

  std::string address_;
  std::vector<Port> ports_;
  Wakeup wakeup_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::function<void()> onListening_;
  // The instrument generation whose connections the acceptor serves, and
  // whether a port listens: instrumentDown() waits until the acceptor has
  // caught up with a restart.
  std::mutex servedMutex_;
  std::condition_variable servedChanged_;
  std::uint64_t servedGeneration_ = 0;
  bool servedUp_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
  unsigned nextClient_ = 1;
  std::thread acceptor_;
};

}  // namespace benchfw::sim

#endif
