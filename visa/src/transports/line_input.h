// Input from an instrument on a plain byte stream (a raw socket, a serial
// line), where replies are lines that end at the termination character and
// nothing else frames them: what has arrived and not been handed out yet,
// reads that hand it out reply by reply, and the "*STB?" exchange that
// stands in for the serial poll such a stream lacks.
//
// Nothing on the stream says which reply answers which query. A status poll
// therefore leaves every reply the caller asked for to the caller's next
// read and takes its own from behind them. When it gives up on its reply
// (time-out), that reply may still come, or never: the stream is out of
// step. LineInput keeps only the caller's whole replies then and says so;
// how a transport gets back in step is its own (a socket connects afresh, a
// serial line, which cannot, waits until the instrument has said its last).
#ifndef BENCHFW_VISA_LINE_INPUT_H
#define BENCHFW_VISA_LINE_INPUT_H

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "io/deadline.h"
#include "transports/transport.h"
#include "visa.h"

namespace benchfw::visa {

// The descriptor under a LineInput, with the transport's own waits, errors
// and cancel signal.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Between 1 and `capacity` bytes, waiting for them until the deadline.
  // Bytes may come with a failure (*got > 0): they arrived, but something
  // went wrong with the line as they did.
  virtual ViStatus receive(unsigned char* data, std::size_t capacity, const Deadline& deadline,
                           std::size_t* got) = 0;
  // What has arrived already, without waiting; *got 0 when nothing has.
  virtual ViStatus receiveWaiting(unsigned char* data, std::size_t capacity, std::size_t* got) = 0;
  // Every byte of the pieces; *sent counts those that left, also on failure.
  virtual ViStatus send(const ConstBuffer* parts, std::size_t count, const Deadline& deadline,
                        std::size_t* sent) = 0;
};

// "<digits>\n", optionally signed with '+' and padded with blanks or a CR;
// at most 255.
bool parseStatusByteReply(std::string_view line, ViUInt16* stb);

class LineInput {
 public:
  // Longest "*STB?" reply line taken ("+255\r\n" and some spaces).
  static constexpr std::size_t kMaxStbReply = 32;
  // Most unread input a status poll keeps for the caller while it looks for
  // its own reply behind it. A poll that would need more gives up as at its
  // time-out: an instrument that sends without end cannot make it read on,
  // or hold memory, for as long as it likes.
  static constexpr std::size_t kMaxHeldInput = 1u << 20;

  explicit LineInput(ByteStream& stream) : stream_(stream) {}
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // The termination character: where replies end for status polls, and
  // for reads while endsAtTerminator().
  unsigned char terminator() const { return terminator_; }
  void setTerminator(unsigned char terminator) { terminator_ = terminator; }
  // Whether a read ends at the termination character (always on a socket;
  // as VI_ATTR_ASRL_END_IN says on a serial line), and the bit that ends a
  // read at the byte that carries it (0: none).
  void setEnds(bool atTerminator, unsigned char lastBit) {
    endAtTerminator_ = atTerminator;
    lastBit_ = lastBit;
  }
  bool endsAtTerminator() const { return endAtTerminator_; }

  // Whether input is held that the next read hands out without the stream.
  bool holding() const { return receivedPos_ < received_.size(); }
  std::size_t heldBytes() const { return received_.size() - receivedPos_; }
  // Hands out held input up to and including the byte that ends the reply;
  // takes more from the stream only when nothing is held.
  ViStatus read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                const Deadline& deadline);

  // Sends "*STB?" and the termination character, and takes the status byte from the first whole
  // line the instrument sends after it. Input that arrived before the query answers the caller's
  // earlier queries, and so does the rest of a reply whose start the caller has read or that had
  // begun to arrive: with `keepEarlierInput` it stays for the caller's next read; without it (a
  // transport that knows such input to be stale) it is dropped. The whole reply line is read even
  // when it is too long (VI_ERROR_IO), so that the next exchange starts after it. (A reply the
  // caller asked for that has not begun to arrive when the query goes out cannot be told apart: it
  // is read as the status byte's.)
  //
  // With a `settle` time, the poll then reads on until the instrument has
  // been quiet that long, within the deadline, and drops what comes: a
  // line among it that reads as a status byte is the freshest one, and
  // goes to *stb (a reply owed to an earlier poll came first).
  //
  // *outOfStep comes back true when the poll gave up after its query left
  // (time-out, a query cut off part-way, too much unread input), or did
  // not hear the quiet it waited for: a reply may still come. Only the
  // caller's whole replies are held then. It comes back false once the
  // poll has had its reply (and the quiet it waited for); any other
  // failure leaves it as it was.
  ViStatus pollStatusByte(ViUInt16* stb, const Deadline& deadline, bool keepEarlierInput,
                          std::chrono::milliseconds settle, bool* outOfStep);

  // Reads and drops what arrives until nothing has come for `quiet`,
  // within the deadline (VI_ERROR_TMO when the stream did not fall quiet
  // in time). Held input stays.
  ViStatus drainUntilQuiet(std::chrono::milliseconds quiet, const Deadline& deadline) {
    return drainFrom(received_.size(), quiet, deadline, nullptr);
  }

  // Forgets everything held (a clear).
  void discard();
  // Drops what has arrived on the stream, without waiting for more; stops
  // at the deadline if the instrument keeps sending.
  ViStatus discardWaiting(const Deadline& deadline);
  // Of the held input, only whole replies stay (the stream is out of step:
  // the rest of a reply cut off would never be told apart from what comes).
  void keepWholeReplies() { keepWholeRepliesBefore(received_.size()); }

 private:
  ViStatus holdWaitingInput();
  ViStatus receiveMore(const Deadline& deadline);
  std::size_t findTerminator(std::size_t from) const;
  void keepWholeRepliesBefore(std::size_t end);
  // drainUntilQuiet for the input from `from` on.
  ViStatus drainFrom(std::size_t from, std::chrono::milliseconds quiet, const Deadline& deadline,
                     ViUInt16* stb);
  bool endsReply(unsigned char byte) const;

  ByteStream& stream_;
  // Input taken from the stream and not yet handed out, from receivedPos_.
  std::vector<unsigned char> received_;
  std::size_t receivedPos_ = 0;
  // The last byte handed out did not end its line: the rest of that line
  // is still to come.
  bool midLine_ = false;
  unsigned char terminator_ = '\n';
  bool endAtTerminator_ = true;
  unsigned char lastBit_ = 0;
};

}  // namespace benchfw::visa

#endif
