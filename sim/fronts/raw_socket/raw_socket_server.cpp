#include "sim/fronts/raw_socket/raw_socket_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/core/session.h"

namespace benchfw::sim {
namespace {

// How often an idle connection looks at the instrument and at drop requests.
constexpr int kTickMs = 50;

}  // namespace

bool RawSocketServer::bind(const std::string& address, std::uint16_t port, std::string* error) {
  if (!useAddress(address, error)) return false;
  port_ = addStreamPort(port, "raw");
  if (port_ < 0) {
    *error = "cannot bind " + endpointText(address, port) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

ServerBase::Ending RawSocketServer::serve(Connection& conn) {
  Session session(instrument_, conn.name, ResponseMode::pushed);
  instrument_.log().line(conn.name, "connected from " + conn.peer);
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::string out;
  std::string reason;
  while (reason.empty()) {
    if (conn.dropRequested || !session.alive()) {
      reason = "dropped by the instrument";
      break;
    }
    pollfd p{conn.fd, POLLIN, 0};
    if (poll(&p, 1, kTickMs) <= 0) {
      // Nothing arrived for a tick.
      if (session.responsePending()) busy(conn);
      if (const auto quiet = idle(conn)) reason = quiet->reason;
    } else {
      const ssize_t n = recv(conn.fd, buffer.data(), buffer.size(), 0);
      if (n == 0) {
        reason = "closed by the client";
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        reason = std::string("receive failed: ") + std::strerror(errno);
      } else if (n > 0 && !session.deliver(buffer.data(), static_cast<std::size_t>(n), false)) {
        reason = "dropped by the instrument";
      }
      if (n > 0) busy(conn);
    }
    out.clear();
    if (reason.empty() && session.takeReadyOutput(out)) {
      const wire::ConstBuffer reply{reinterpret_cast<const unsigned char*>(out.data()), out.size()};
      if (!sendAll(conn.fd, {&reply, 1})) reason = "send failed";
      busy(conn);
    }
  }
  return {reason, session.resetRequested()};
}

}  // namespace benchfw::sim
