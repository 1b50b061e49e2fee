// The instrument's HiSLIP service (usually port 4880): each client opens two
// connections to the one port -- the synchronous channel (Initialize, then
// its messages and our responses) and the asynchronous channel
// (AsyncInitialize with the session ID, then status queries, locks and
// device clears). The two are served on their own threads and share one
// HislipLink: the Session on the instrument, the device clear in progress,
// the sizes agreed. When either channel ends, both do, and the lock the
// session held goes back.
//
// Ports, threads and restarts are the server base's (server_base.h); the
// framing is wire/hislip.h. The log shows every Data and DataEND message
// with its payload length and message ID.
#ifndef BENCHFW_SIM_FRONTS_HISLIP_HISLIP_SERVER_H
#define BENCHFW_SIM_FRONTS_HISLIP_HISLIP_SERVER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/core/instrument.h"
#include "sim/fronts/hislip/hislip_options.h"
#include "sim/fronts/server_base.h"
#include "wire/hislip.h"

namespace benchfw::sim {

struct HislipLink;

class HislipServer : public ServerBase {
 public:
  HislipServer(Instrument& instrument, const HislipOptions& options)
      : ServerBase(instrument), options_(options) {}
  ~HislipServer() override { stop(); }

  // Binds `address` (IPv4 or IPv6 literal) and the HiSLIP port (0: a free one).
  bool bind(const std::string& address, std::string* error);
  std::uint16_t port() const { return port_ < 0 ? options_.port : ServerBase::port(port_); }

 private:
  Ending serve(Connection& connection) override;
  Ending serveSync(Connection& connection, const wire::hislip::Header& initialize,
                   const std::string& subAddress);
  Ending serveAsync(Connection& connection, const wire::hislip::Header& initialize);

  // Reads exactly `size` bytes; false with *why set when the connection
  // must end (closed, dropped, idle, the session's other channel gone).
  bool receiveExact(Connection& c, const HislipLink* link, std::uint8_t* out, std::size_t size,
                    Ending* why);
  // The next header; one that is not HiSLIP's gets a FatalError.
  bool receiveHeader(Connection& c, const HislipLink* link, wire::hislip::Header* header,
                     Ending* why);
  bool receiveControlPayload(Connection& c, const HislipLink* link,
                             const wire::hislip::Header& header, std::string* payload, Ending* why);
  bool skipPayload(Connection& c, const HislipLink* link, std::uint64_t length, Ending* why);
  bool receiveData(Connection& c, HislipLink& link, const wire::hislip::Header& header,
                   std::vector<std::uint8_t>& buffer, std::uint32_t* replyId, Ending* why);
  bool sendReady(Connection& c, HislipLink& link, std::uint32_t replyId, Ending* why);
  bool messageStarting(Connection& c, HislipLink& link, const wire::hislip::Header& header);
  void checkRmtDelivered(Connection& c, HislipLink& link, const wire::hislip::Header& header,
                         bool newMessage);
  // Answers one message of the asynchronous channel; false when the
  // answer could not be sent.
  bool answerAsync(Connection& c, HislipLink& link, const wire::hislip::Header& header,
                   const std::string& payload);
  bool answerNotUnderstood(Connection& c, std::uint8_t type);
  std::uint8_t answerLock(Connection& c, HislipLink& link, const wire::hislip::Header& header,
                          const std::string& payload);
  bool statusDue(Connection& c, HislipLink& link);
  void catchUp(Connection& c, HislipLink& link, std::uint32_t messageId);

  std::shared_ptr<HislipLink> newLink(const std::string& name);
  std::shared_ptr<HislipLink> attachAsync(std::uint16_t sessionId);
  void forget(std::uint16_t sessionId);
  // Held by each channel's loop: however the loop ends, the session is
  // marked gone and gives up the device lock; the synchronous channel,
  // which made the session, also takes it out of the table.
  struct LeaveLink {
    HislipServer& server;
    HislipLink& link;
    bool forgetSession;
    ~LeaveLink();
  };

  const HislipOptions options_;
  int port_ = -1;
  std::mutex linksMutex_;
  std::map<std::uint16_t, std::shared_ptr<HislipLink>> links_;
  std::uint16_t nextSessionId_ = 1;
};

}  // namespace benchfw::sim

#endif
