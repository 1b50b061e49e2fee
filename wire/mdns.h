// Multicast DNS messages: the DNS message format as the library's network
// discovery sends its queries and reads the answers, and as the simulator's
// responder reads those queries and answers them.
//
// A message is a 12-byte header (ID, flags, then the number of questions,
// answers, authority and additional records, all big-endian), the
// questions (name, type, class), then the records (name, type, class,
// 32-bit TTL, 16-bit RDLENGTH and that many bytes of data). A name is a
// list of length-prefixed labels ended by a zero byte, or ended early by a
// two-byte pointer (top bits 11) to a name written earlier in the message.
//
// Multicast DNS keeps that format and gives the class's top bit a meaning
// of its own: on a question it asks for a unicast reply, on a record it
// tells caches to flush what they held for that name and type.
#ifndef BENCHFW_WIRE_MDNS_H
#define BENCHFW_WIRE_MDNS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace benchfw::wire::mdns {

inline constexpr std::uint16_t kPort = 5353;  // 224.0.0.251 and ff02::fb
inline constexpr std::array<std::uint8_t, 4> kGroupIpv4 = {224, 0, 0, 251};
inline constexpr std::array<std::uint8_t, 16> kGroupIpv6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                                            0,    0,    0, 0, 0, 0, 0, 0xfb};

inline constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28,
                               kTypeSrv = 33, kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
// On a question: asks for a unicast reply (QU). On a record: cache flush.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
// A response's header flags: QR and AA set.
inline constexpr std::uint16_t kFlagsResponse = 0x8400;
// The QR bit alone: set on every response, clear on every query.
inline constexpr std::uint16_t kFlagResponse = 0x8000;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxLabelLength = 63;
// A name's length on the wire: its labels with their length bytes and the
// closing zero byte.
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxTextLength = 255;
// The largest message a responder may send (a jumbo Ethernet frame's
// worth); the decoder takes whatever a datagram holds.
inline constexpr std::size_t kMaxMessageSize = 9000;

// A domain name as its labels, without the root: {"_hislip", "_tcp", "local"}.
// Labels are kept as bytes (an instance name may hold dots and spaces).
using Name = std::vector<std::string>;
std::string toText(const Name& name);         // "_hislip._tcp.local" (for logs)
Name fromText(std::string_view dotted);       // splits at dots (no escapes)
bool sameName(const Name& a, const Name& b);  // ASCII case-insensitive

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // as sent, the cache-flush bit included
  std::uint32_t ttl = 0;
  // The data, by type. PTR: target. SRV: priority, weight, port, target.
  // TXT: texts (each up to 255 bytes). A: address (4 bytes). AAAA: address
  // (16 bytes). Any other type: rawData only.
  Name target;
  std::uint16_t priority = 0, weight = 0, port = 0;
  std::vector<std::string> texts;
  std::vector<std::uint8_t> address;
  std::vector<std::uint8_t> rawData;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
};

// False when it cannot be written: a label over 63 bytes or empty, a name over
// 255 bytes, a TXT string over 255 bytes, an address of the wrong length, or a
// message over 9000 bytes. Names may be written whole, without compression.
// A TXT record with no texts is written as one empty string, the shortest
// TXT data there is.
bool encode(const Message& message, std::vector<std::uint8_t>* out);

// Reads one whole message. False for anything malformed: truncated, a count
// that overruns the bytes, a compression pointer that does not point strictly
// backwards or loops, a name over 255 bytes, record data that overruns its
// RDLENGTH or does not fit its type. Bounded in time and memory whatever the
// input (at most kMaxRecords questions and records in all). Bytes after the
// last record are ignored.
inline constexpr std::size_t kMaxRecords = 512;
bool decode(std::span<const std::uint8_t> bytes, Message* out);

}  // namespace benchfw::wire::mdns

#endif
