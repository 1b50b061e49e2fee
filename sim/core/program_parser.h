// Streaming parser for IEEE 488.2 program messages as an instrument receives
// them: bytes arrive in pieces of any size, and a firmware image of several
// megabytes travels inside one message as a definite-length block.
//
//   message   = unit { ";" unit } terminator
//   unit      = [whitespace] header [whitespace parameters]
//   block     = "#" n(1..9) n-digit-count count-bytes   (any bytes inside)
//   terminator = line feed outside a block, or END on the last byte
//
// The parser splits units and finds blocks; it does not know commands:
// the header text goes to the Session, which asks the Instrument. Quoted
// strings ('...' or "...") keep a ";" inside them from splitting the unit.
// An indefinite-length block ("#0") is refused as -161: it could only end
// with END, which a raw socket cannot carry.
//
// Like a real instrument's input buffer, the parser holds only so much of
// one message (InputLimits). The unit that crosses a bound fails with -223
// "Too much data" and the rest of the message is discarded: still parsed,
// so that a block's line feeds do not end it early, but nothing of it is
// kept. The units before that one run as usual.
#ifndef BENCHFW_SIM_CORE_PROGRAM_PARSER_H
#define BENCHFW_SIM_CORE_PROGRAM_PARSER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/error_queue.h"

namespace benchfw::sim {

struct InputLimits {
  // Bytes of one message outside its blocks' data (headers, parameters,
  // separators, block headers); the terminator does not count.
  std::size_t messageBytes = 64 * 1024;
  // Units of one message.
  std::size_t units = 1024;
  // Block bytes kept for one message: an image must fit whole. A block that
  // does not fit is counted by its header and skipped without being kept.
  std::uint64_t blockBytes = 256u << 20;
};

struct ProgramUnit {
  std::string header;      // e.g. ":DIAG:HW:HOST:FW:UPD:SUB" or "*idn?"
  std::string parameters;  // non-block parameter text, trimmed
  bool hasBlock = false;
  std::vector<std::uint8_t> block;
  // A syntax fault found while parsing the unit (e.g. -161 bad block
  // header); the unit must not be executed then.
  std::optional<ErrorEntry> error;
};

class ProgramParser {
 public:
  explicit ProgramParser(InputLimits limits = {}) : limits_(limits) {}

  const InputLimits& limits() const { return limits_; }

  class Handler {
   public:
    virtual ~Handler() = default;
    // A complete unit (its ";" or the message end was seen).
    virtual void unitParsed(ProgramUnit& unit) = 0;
    // The message ended. `shown` is its readable form for the log (blocks as
    // length and CRC-32). `complete` is false when END came inside a block.
    virtual void messageEnded(const std::string& shown, bool complete) = 0;
    // A block starts in the unit with this header. Returning a count makes
    // feed() stop once that many bytes of the block have arrived.
    virtual std::optional<std::uint64_t> blockStarting(std::string_view header) {
      (void)header;
      return std::nullopt;
    }
  };

  enum class FeedResult { consumed, stopped };

  // Parses `size` bytes; `end` marks END on the last one. Returns stopped
  // when a limit from blockStarting() was reached (the rest is not parsed).
  FeedResult feed(const std::uint8_t* data, std::size_t size, bool end, Handler& handler);

  // Forgets the partial message (device clear, dropped connection).
  void reset();

  // True while nothing of a message has arrived yet.
  bool atMessageStart() const { return atMessageStart_; }

 private:
  enum class State { text, quoted, blockDigitCount, blockLength, blockData, skipToEnd };

  void handleTextByte(std::uint8_t byte, Handler& handler);
  void endUnit(Handler& handler);
  void endMessage(Handler& handler, bool complete);
  void beginBlock(Handler& handler);
  void failUnit(ErrorEntry error);
  // A bound of the input buffer is crossed: the current unit fails with
  // -223 and the rest of the message is discarded.
  void overflow(Handler& handler);
  void keep(std::string& field, std::uint8_t byte);
  void appendShown(std::string_view text);

  const InputLimits limits_;
  State state_ = State::text;
  char quote_ = 0;
  bool atMessageStart_ = true;
  bool headerStarted_ = false;
  bool inParameters_ = false;  // the header's whitespace has been seen
  std::string text_;           // header and parameter text of the unit
  ProgramUnit unit_;
  int lengthDigits_ = 0;
  std::string lengthText_;
  std::uint64_t blockRemaining_ = 0;
  std::uint64_t blockSize_ = 0;
  std::uint32_t blockCrc_ = 0;
  bool blockStored_ = true;
  std::optional<std::uint64_t> stopAfter_;
  std::uint64_t blockReceived_ = 0;
  std::string shown_;
  std::size_t shownDropped_ = 0;
  // What the message has taken of the input buffer so far.
  std::size_t messageBytes_ = 0;
  std::size_t units_ = 0;
  std::uint64_t blockBytesKept_ = 0;
  bool discarding_ = false;
};

}  // namespace benchfw::sim

#endif
