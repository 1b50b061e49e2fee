// What an instrument on a byte stream (a serial line, a raw socket) may
// send, read through LineInput: reads framed by the termination character
// and VI_ATTR_ASRL_END_IN's last bit, status polls with and without the
// wait for a late reply, drains and clears, in any order, with the bytes
// arriving in pieces of any size.
//
// Input: six control bytes, then the instrument's whole byte stream.
//   [0] bits 0-1: where reads end (0 the line feed, 1 only at the count,
//       2 a byte with bit 7 set, 3 both); bits 2-7: piece size - 1
//   [1] bit 0: the line hangs up after the stream (else it goes quiet);
//       bit 1: the pieces come with a line error; bits 2-7: which pieces
//       are waiting already when a poll looks (a bit pattern)
//   [2..5] four operations, each: bits 0-1 read (2-7: capacity - 1),
//       status poll (bit 2: keep earlier input, bit 3: wait for quiet),
//       drain, clear
//
// Beyond what AddressSanitizer sees, the harness checks what a caller
// relies on: a read never hands out more than asked, ends exactly at the
// first byte that ends a reply, and until a poll, drain or clear has taken
// some of it, the reads hand out the stream itself, byte for byte in
// order; a poll sends "*STB?\n" and nothing else, and its status byte is
// at most 255.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "transports/line_input.h"

namespace {

using benchfw::visa::ByteStream;
using benchfw::visa::ConstBuffer;
using benchfw::visa::Deadline;
using benchfw::visa::LineInput;

// The instrument's side: the stream in pieces, at once (no real waits).
class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(std::string_view stream, std::size_t piece, bool hangUp, bool lineErrors,
                 unsigned waitingPattern)
      : stream_(stream),
        piece_(piece),
        hangUp_(hangUp),
        lineErrors_(lineErrors),
        waitingPattern_(waitingPattern) {}

  ViStatus receive(unsigned char* data, std::size_t capacity, const Deadline&,
                   std::size_t* got) override {
    *got = take(data, capacity);
    if (*got == 0) return hangUp_ ? VI_ERROR_CONN_LOST : VI_ERROR_TMO;
    return lineErrors_ ? VI_ERROR_ASRL_FRAMING : VI_SUCCESS;
  }
  ViStatus receiveWaiting(unsigned char* data, std::size_t capacity, std::size_t* got) override {
    const bool waiting = (waitingPattern_ >> (calls_++ % 6)) & 1;
    *got = waiting ? take(data, capacity) : 0;
    return *got > 0 && lineErrors_ ? VI_ERROR_ASRL_FRAMING : VI_SUCCESS;
  }
  ViStatus send(const ConstBuffer* parts, std::size_t count, const Deadline&,
                std::size_t* sent) override {
    std::string message;
    for (std::size_t i = 0; i < count; ++i) {
      message.append(reinterpret_cast<const char*>(parts[i].data), parts[i].size);
    }
    if (message != "*STB?\n") std::abort();
    *sent = message.size();
    return VI_SUCCESS;
  }

 private:
  std::size_t take(unsigned char* data, std::size_t capacity) {
    const std::size_t n = std::min({capacity, piece_, stream_.size() - at_});
    std::memcpy(data, stream_.data() + at_, n);
    at_ += n;
    return n;
  }

  std::string_view stream_;
  std::size_t at_ = 0;
  const std::size_t piece_;
  const bool hangUp_;
  const bool lineErrors_;
  const unsigned waitingPattern_;
  unsigned calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const unsigned ends = data[0] & 3;
  const bool atTerminator = ends == 0 || ends == 3;
  const unsigned char lastBit = ends >= 2 ? 0x80 : 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 6), size - 6);
  ScriptedStream instrument(stream, (data[0] >> 2) + 1u, data[1] & 1, data[1] & 2, data[1] >> 2);
  LineInput input(instrument);
  input.setEnds(atTerminator, lastBit);
  const auto endsReply = [&](unsigned char b) {
    return (atTerminator && b == '\n') || (b & lastBit) != 0;
  };

  std::string handedOut;
  bool pristine = true;  // only reads so far: they hand out the stream itself
  for (int i = 2; i < 6; ++i) {
    const Deadline deadline = Deadline::after(10000);
    switch (data[i] & 3) {
      case 0: {
        const std::size_t capacity = (data[i] >> 2) + 1u;
        unsigned char buffer[64];
        std::size_t got = 0;
        bool end = false;
        input.read(buffer, capacity, &got, &end, deadline);
        if (got > capacity) std::abort();
        for (std::size_t k = 0; k + 1 < got; ++k) {
          if (endsReply(buffer[k])) std::abort();  // read past the end of a reply
        }
        if (got > 0 && end != endsReply(buffer[got - 1])) std::abort();
        handedOut.append(reinterpret_cast<const char*>(buffer), got);
        if (pristine && stream.substr(0, handedOut.size()) != handedOut) std::abort();
        break;
      }
      case 1: {
        ViUInt16 stb = 0;
        bool outOfStep = false;
        const auto settle = std::chrono::milliseconds((data[i] & 8) ? 5 : 0);
        if (input.pollStatusByte(&stb, deadline, data[i] & 4, settle, &outOfStep) == VI_SUCCESS &&
            stb > 255) {
          std::abort();
        }
        pristine = false;
        break;
      }
      case 2:
        input.drainUntilQuiet(std::chrono::milliseconds(5), deadline);
        pristine = false;
        break;
      default:
        input.discard();
        pristine = false;
        break;
    }
  }
  return 0;
}
