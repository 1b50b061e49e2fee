#include "sim/fronts/serial/serial_front.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace benchfw::sim {
namespace {

// How often the idle line looks at the instrument.
constexpr auto kTick = std::chrono::milliseconds(50);
// Bytes moved per read or write.
constexpr std::size_t kChunk = 4096;
// A client that takes no response bytes for this long is given up on.
constexpr auto kOutputStall = std::chrono::seconds(10);

// Raw, as the simulator's own hold on the slave leaves it between clients:
// nothing echoed back, translated or held back.
void makeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_iflag &= ~(IXOFF | IXANY);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

SerialFront::SerialFront(Instrument& instrument, std::uint32_t baud)
    : instrument_(instrument), baud_(baud), in_(baud), out_(baud) {}

SerialFront::~SerialFront() {
  stop();
  if (session_) instrument_.clientLeft();
  if (holder_ >= 0) ::close(holder_);
  if (master_ >= 0) ::close(master_);
}

bool SerialFront::open(std::string* error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char name[128];
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  path_ = name;
  if (wakeup_.fd() < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(lineMutex_);
  if (!reopenHolderLocked()) {
    *error = "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // Hung up once with nobody on the line: whether the line can do it.
  hangsUp_ = hangUpLocked();
  return holder_ >= 0;
}

bool SerialFront::reopenHolderLocked() {
  if (holder_ >= 0) ::close(holder_);
  holder_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (holder_ < 0) return false;
  makeRaw(holder_);
  return true;
}

// Every descriptor on the slave dies, the simulator's own included, which
// is opened afresh: the path stays, and so do raw settings for the next
// client. What the client had sent and the line had not carried yet is
// lost with it.
bool SerialFront::hangUpLocked() {
  if (holder_ < 0 || ioctl(holder_, TIOCVHANGUP) != 0) return false;
  tcflush(master_, TCIOFLUSH);
  return reopenHolderLocked();
}

void SerialFront::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void SerialFront::stop() {
  stopping_ = true;
  wakeup_.signal();
  if (thread_.joinable()) thread_.join();
}

// The restart handshake: the instrument has stopped answering already (it
// is down, so nothing that arrives reaches a session); the line hangs up,
// dropping the client, before this returns.
void SerialFront::instrumentDown() {
  {
    std::lock_guard<std::mutex> lock(lineMutex_);
    if (hangsUp_) {
      hangUpLocked();
    } else {
      tcflush(master_, TCIOFLUSH);
    }
  }
  wakeup_.signal();
}

void SerialFront::instrumentUp() { wakeup_.signal(); }

bool SerialFront::sessionCurrent() const {
  return instrument_.isUp() && instrument_.generation() == sessionGeneration_;
}

// Ends the line's session; `hangUp` for a fault (a restart has hung the
// line up already, in instrumentDown()).
void SerialFront::dropSession(const std::string& why, bool hangUp) {
  instrument_.log().line(session_->client(),
                         std::string(hangsUp_ ? "line hung up: " : "line silent: ") + why);
  session_.reset();
  instrument_.clientLeft();
  std::lock_guard<std::mutex> lock(lineMutex_);
  output_.clear();
  if (hangUp && hangsUp_) hangUpLocked();
}

// A session for whoever is on the line while the instrument is up; none
// while it is down.
void SerialFront::followInstrument() {
  if (session_ && sessionCurrent() && !session_->alive()) {
    dropSession("dropped by the instrument", true);
  }
  ensureSession();
}

bool SerialFront::ensureSession() {
  if (session_ && !sessionCurrent()) dropSession("the instrument restarts", false);
  if (session_) return true;
  if (!instrument_.isUp()) return false;
  if (!instrument_.admitClient()) return false;  // tried again on the next tick
  sessionGeneration_ = instrument_.generation();
  session_ = std::make_unique<Session>(instrument_, "serial#" + std::to_string(nextClient_++),
                                       ResponseMode::pushed);
  instrument_.log().line(session_->client(), "line up on " + path_ +
                                                 (baud_ ? " at " + std::to_string(baud_) + " baud"
                                                        : std::string(", unpaced")));
  return true;
}

void SerialFront::serveInput(Clock::time_point now) {
  unsigned char buffer[kChunk];
  const std::size_t wanted = in_.allowed(now, sizeof buffer);
  if (wanted == 0) return;
  const ssize_t n = ::read(master_, buffer, wanted);
  in_.crossed(static_cast<std::size_t>(std::max<ssize_t>(n, 0)), n < static_cast<ssize_t>(wanted));
  if (n <= 0) return;  // nothing sent, or (briefly, while hanging up) no slave
  // While the instrument is down, what arrives is lost.
  if (!ensureSession()) return;
  if (!session_->deliver(buffer, static_cast<std::size_t>(n), false)) {
    const bool restarted = instrument_.generation() != sessionGeneration_;
    dropSession(restarted ? "the instrument restarts" : "dropped by the instrument", !restarted);
  }
}

void SerialFront::serveOutput(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(lineMutex_);
  // Checked under the line's lock: nothing of a session that a restart
  // ended goes out once the line has hung up.
  if (!session_ || !sessionCurrent()) {
    output_.clear();
    return;
  }
  if (output_.empty()) outputStalledSince_ = now;
  session_->takeReadyOutput(output_);
  if (output_.empty()) return;
  const std::size_t wanted = out_.allowed(now, std::min(output_.size(), kChunk));
  if (wanted == 0) return;
  const ssize_t n = ::write(master_, output_.data(), wanted);
  out_.crossed(static_cast<std::size_t>(std::max<ssize_t>(n, 0)),
               n < static_cast<ssize_t>(wanted) || static_cast<std::size_t>(n) == output_.size());
  if (n > 0) {
    output_.erase(0, static_cast<std::size_t>(n));
    outputStalledSince_ = now;
  } else if (now - outputStalledSince_ > kOutputStall) {
    output_.clear();  // nobody reads the line
  }
}

void SerialFront::run() {
  while (!stopping_) {
    followInstrument();
    const auto now = Clock::now();
    serveInput(now);
    serveOutput(now);

    // Sleep until something can happen: a byte may cross, bytes arrive,
    // the line has room, or the instrument changes.
    const auto after = Clock::now();
    auto wakeAt = after + kTick;
    short events = 0;
    if (in_.allowed(after, 1) > 0) {
      events |= POLLIN;
    } else {
      wakeAt = std::min(wakeAt, in_.nextByte());
    }
    bool pendingOutput = false;
    {
      std::lock_guard<std::mutex> lock(lineMutex_);
      pendingOutput = !output_.empty();
    }
    if (pendingOutput && out_.allowed(after, 1) > 0) {
      events |= POLLOUT;
    } else if (pendingOutput) {
      wakeAt = std::min(wakeAt, out_.nextByte());
    }
    pollfd fds[2] = {{wakeup_.fd(), POLLIN, 0}, {master_, events, 0}};
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - after);
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (ready > 0 && (fds[0].revents & POLLIN)) wakeup_.drain();
  }
}

}  // namespace benchfw::sim
