/*
 * Serves raw-socket connections: bind() opens one stream port on the address, and serve() loops
 * per connection, handing received bytes to a Session and sending its ready output. The loop ends
 * when the peer leaves, receiving or sending fails, idle() gives a reason, or the instrument drops
 * the session.
 */
#include "sim/fronts/raw_socket/raw_socket_server.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/core/session.h"

namespace benchfw::sim {

bool RawSocketServer::bind(const std::string& address, std::uint16_t port, std::string* error) {
  if (!useAddress(address, error)) return false;
  // A negative result means the port could not be had, with errno telling why.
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
    const Received got = receiveSome(conn.fd, buffer.data(), buffer.size());
    switch (got.kind) {
      case Received::Kind::quiet:
        if (session.responsePending()) busy(conn);
        if (const auto quiet = idle(conn)) reason = quiet->reason;
        break;
      case Received::Kind::data:
        // A false return from deliver means the session refused the bytes, so the connection ends.
        if (!session.deliver(buffer.data(), got.size, false)) reason = "dropped by the instrument";
        busy(conn);
        break;
      case Received::Kind::retry: break;
      case Received::Kind::closed:
      case Received::Kind::failed: reason = receiveEnded(got).reason; break;
    }
    out.clear();
    // Output is checked on every pass, not only after data, so a response finished while the line
    // was quiet still goes out; nothing is sent once a reason to end is set.
    if (reason.empty() && session.takeReadyOutput(out)) {
      const wire::ConstBuffer reply{reinterpret_cast<const unsigned char*>(out.data()), out.size()};
      if (!sendAll(conn.fd, {&reply, 1})) reason = "send failed";
      busy(conn);
    }
  }
  // The ending carries the reason and whether the session asked for a reset.
  return {reason, session.resetRequested()};
}

}  // namespace benchfw::sim
