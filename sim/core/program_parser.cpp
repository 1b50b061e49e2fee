/*
 * Turns a stream of program-message bytes into ProgramUnits handed to a Handler, one byte at a
 * time except block data, which feed() copies in bulk. handleTextByte() moves between plain text,
 * quoted strings, the two parts of a block header and a skip-to-end state after a bad header.
 * endUnit() and endMessage() flush the current unit and message to the Handler. endMessage() calls
 * reset(), so the limit counters start over with each message.
 */
#include "sim/core/program_parser.h"

#include <algorithm>

#include "sim/core/dialogue_log.h"
#include "wire/image_format.h"

namespace benchfw::sim {
namespace {

// The readable form of one message is cut here; a log line stays readable
// even when a client sends megabytes without a block header.
constexpr std::size_t kShownLimit = 4096;

// NUL and every control character count as whitespace, but never the line feed, which is the
// terminator.
bool isWhitespace(std::uint8_t byte) { return byte <= 0x20 && byte != '\n'; }

// Strips the same blanks except the line feed; an all-blank or empty text gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\v\f");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\v\f");
  return text.substr(first, last - first + 1);
}

}  // namespace

ProgramParser::FeedResult ProgramParser::feed(const std::uint8_t* data, std::size_t size, bool end,
                                              Handler& handler) {
  std::size_t i = 0;
  while (i < size) {
    // Only reset() inside a terminator sets this again, so a chunk that ends right after a line
    // feed leaves it true and a trailing END adds no empty message.
    atMessageStart_ = false;
    if (state_ == State::blockData) {
      // Bounded by the chunk and, with a stop limit, by what is left of it: a limit of 1000 with
      // 900 received takes at most 100.
      std::uint64_t take = std::min<std::uint64_t>(blockRemaining_, size - i);
      if (stopAfter_) take = std::min<std::uint64_t>(take, *stopAfter_ - blockReceived_);
      if (blockStored_) unit_.block.insert(unit_.block.end(), data + i, data + i + take);
      blockCrc_ = wire::image::crc32Update(blockCrc_, data + i, take);
      blockRemaining_ -= take;
      blockReceived_ += take;
      i += take;
      // A limit at or past the block size never stops the feed.
      if (stopAfter_ && blockReceived_ >= *stopAfter_ && blockRemaining_ > 0)
        return FeedResult::stopped;
      if (blockRemaining_ == 0) {
        appendShown(DialogueLog::blockSummary(blockSize_, blockCrc_));
        state_ = State::text;
      }
      continue;
    }
    handleTextByte(data[i++], handler);
  }
  // END inside a block header or its data fails the unit with -160 and reports the message
  // incomplete.
  if (end && !atMessageStart_) {
    const bool insideBlock = state_ == State::blockDigitCount || state_ == State::blockLength ||
                             state_ == State::blockData;
    if (insideBlock) failUnit({-160, "Block data error"});
    endUnit(handler);
    endMessage(handler, !insideBlock);
  }
  return FeedResult::consumed;
}

void ProgramParser::handleTextByte(std::uint8_t byte, Handler& handler) {
  // Within the length digits the line feed goes to the blockLength case, which fails the unit
  // first.
  if (byte == '\n' && state_ != State::blockLength) {
    // A line feed ends the message wherever it stands outside a block: an
    // unterminated string must not swallow every later message.
    if (state_ == State::quoted) failUnit({-150, "String data error"});
    if (state_ == State::blockDigitCount) failUnit({-161, "Invalid block data"});
    endUnit(handler);
    endMessage(handler, true);
    return;
  }
  // After a bad block header nothing is kept, so nothing needs bounding.
  if (state_ != State::skipToEnd && ++messageBytes_ > limits_.messageBytes) overflow(handler);
  appendShown(DialogueLog::escape(std::string_view(reinterpret_cast<const char*>(&byte), 1)));
  switch (state_) {
    case State::skipToEnd: return;
    case State::quoted:
      keep(unit_.parameters, byte);
      if (byte == static_cast<std::uint8_t>(quote_)) state_ = State::text;
      return;
    case State::blockDigitCount:
      // The digit after '#' gives the count of length digits: "#3100" is three digits for a
      // 100-byte block.
      if (byte >= '1' && byte <= '9') {
        lengthDigits_ = byte - '0';
        lengthText_.clear();
        state_ = State::blockLength;
      } else {
        // "#0" would need END to finish; anything else is not a block.
        failUnit({-161, "Invalid block data"});
        state_ = State::skipToEnd;
      }
      return;
    case State::blockLength:
      if (byte < '0' || byte > '9') {
        failUnit({-161, "Invalid block data"});
        state_ = State::skipToEnd;
        if (byte == '\n') {
          endUnit(handler);
          endMessage(handler, true);
        }
        return;
      }
      lengthText_ += static_cast<char>(byte);
      if (static_cast<int>(lengthText_.size()) == lengthDigits_) beginBlock(handler);
      return;
    case State::blockData: return;  // handled in feed()
    case State::text: break;
  }
  if (byte == ';') {
    endUnit(handler);
    return;
  }
  if (!inParameters_) {
    if (isWhitespace(byte)) {
      if (headerStarted_) inParameters_ = true;
    } else {
      headerStarted_ = true;
      keep(unit_.header, byte);
    }
    return;
  }
  if (byte == '#') {
    // A block must be the unit's only parameter; it is still read by count, so its bytes are never
    // taken as text.
    if (unit_.hasBlock || !trimmed(unit_.parameters).empty())
      failUnit({-108, "Parameter not allowed"});
    state_ = State::blockDigitCount;
    return;
  }
  if (unit_.hasBlock && !isWhitespace(byte) && byte != ',') failUnit({-102, "Syntax error"});
  if (byte == '"' || byte == '\'') {
    quote_ = static_cast<char>(byte);
    state_ = State::quoted;
  }
  keep(unit_.parameters, byte);
}

void ProgramParser::beginBlock(Handler& handler) {
  blockSize_ = std::stoull(lengthText_);
  blockRemaining_ = blockSize_;
  blockReceived_ = 0;
  blockCrc_ = 0;
  unit_.hasBlock = true;
  unit_.block.clear();
  // The subtraction cannot wrap, because blockBytesKept_ only grows by blocks that fit.
  blockStored_ = !discarding_ && blockSize_ <= limits_.blockBytes - blockBytesKept_;
  if (blockStored_) {
    blockBytesKept_ += blockSize_;
    // Grow with the data rather than trusting a count from the wire.
    unit_.block.reserve(std::min<std::uint64_t>(blockSize_, 1u << 20));
  } else {
    failUnit({-223, "Too much data"});
  }
  stopAfter_.reset();
  if (!discarding_) stopAfter_ = handler.blockStarting(unit_.header);
  state_ = State::blockData;
  // A zero-length block such as "#10" has no data, so text resumes at once.
  if (blockSize_ == 0) {
    appendShown(DialogueLog::blockSummary(0, 0));
    state_ = State::text;
  }
}

void ProgramParser::failUnit(ErrorEntry error) {
  if (!unit_.error) unit_.error = std::move(error);
}

void ProgramParser::overflow(Handler& handler) {
  if (discarding_) return;
  discarding_ = true;
  // The failing unit is reported in place of the current one, which is thrown away; nothing more
  // is kept or reported until reset().
  ProgramUnit failed;
  failed.error = ErrorEntry{-223, "Too much data"};
  handler.unitParsed(failed);
  unit_ = ProgramUnit{};
}

void ProgramParser::keep(std::string& field, std::uint8_t byte) {
  if (!discarding_) field += static_cast<char>(byte);
}

void ProgramParser::endUnit(Handler& handler) {
  unit_.parameters = trimmed(unit_.parameters);
  // Empty units, as between ";;" or after a trailing ";", are dropped silently.
  const bool empty =
      unit_.header.empty() && unit_.parameters.empty() && !unit_.hasBlock && !unit_.error;
  if (!empty && !discarding_) {
    // The unit past limits_.units overflows instead of being reported.
    if (units_ == limits_.units) {
      overflow(handler);
    } else {
      ++units_;
      handler.unitParsed(unit_);
    }
  }
  unit_ = ProgramUnit{};
  headerStarted_ = false;
  inParameters_ = false;
  // skipToEnd outlives the unit so the rest of the message stays discarded.
  if (state_ != State::skipToEnd) state_ = State::text;
}

void ProgramParser::endMessage(Handler& handler, bool complete) {
  // Taken before reset() clears shown_; the handler runs after reset(), with the parser ready for
  // the next message.
  std::string shown = std::move(shown_);
  if (shownDropped_ > 0) shown += "... (" + std::to_string(shownDropped_) + " more characters)";
  reset();
  handler.messageEnded(shown, complete);
}

void ProgramParser::reset() {
  state_ = State::text;
  quote_ = 0;
  atMessageStart_ = true;
  headerStarted_ = false;
  inParameters_ = false;
  unit_ = ProgramUnit{};
  lengthText_.clear();
  blockRemaining_ = 0;
  stopAfter_.reset();
  shown_.clear();
  shownDropped_ = 0;
  messageBytes_ = 0;
  units_ = 0;
  blockBytesKept_ = 0;
  discarding_ = false;
}

void ProgramParser::appendShown(std::string_view text) {
  // A piece that would pass kShownLimit is left out and its length counted for the "more
  // characters" note.
  if (shown_.size() + text.size() > kShownLimit) {
    shownDropped_ += text.size();
    return;
  }
  shown_ += text;
}

}  // namespace benchfw::sim
