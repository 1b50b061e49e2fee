// Answers to viFindRsrc's mDNS query, as any host on the link may send
// them: DNS messages with compressed names, records of every type in any
// order and number, and what they become: the services kept within their
// bounds, the follow-up questions, and the resource names listed.
//
// Input: datagrams, each behind its length in two bytes (big-endian); a
// length past the end takes what is left. Every other datagram comes in
// on an interface named "eth0" (a link-local address needs one).
//
// Checked beyond sanitizers: a decoded message that can be written out
// again reads back to the same bytes; what is kept stays within its bound;
// every name listed reads back, through the resource-name parser, as itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/resource_name.h"
#include "transports/mdns_browse.h"
#include "wire/mdns.h"

namespace {

namespace mdns = benchfw::wire::mdns;
using benchfw::visa::MdnsAnswers;

void checkRewrite(const mdns::Message& message) {
  std::vector<std::uint8_t> once, twice;
  if (!mdns::encode(message, &once)) return;
  mdns::Message again;
  if (!mdns::decode(once, &again) || !mdns::encode(again, &twice) || once != twice) std::abort();
}

void checkNames(const MdnsAnswers& answers) {
  const auto services = answers.services();
  if (services.size() > MdnsAnswers::kMaxEntries) std::abort();
  for (const auto& service : services) {
    const std::string name = benchfw::visa::resourceNameFor(service);
    if (name.empty()) continue;
    benchfw::visa::ResourceName parsed;
    if (benchfw::visa::parseResourceName(name.c_str(), &parsed) != VI_SUCCESS ||
        parsed.expanded != name)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MdnsAnswers answers;
  std::size_t at = 0;
  for (int i = 0; at + 2 <= size; ++i) {
    std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    length = std::min(length, size - at);
    mdns::Message reply;
    if (mdns::decode(std::span(data + at, length), &reply)) {
      checkRewrite(reply);
      answers.take(reply, i % 2 ? "eth0" : "");
      const auto questions = answers.followUps();
      // Each instance's SRV and each host's two addresses are asked once.
      if (questions.size() > 3 * MdnsAnswers::kMaxEntries) std::abort();
    }
    at += length;
  }
  checkNames(answers);
  return 0;
}
