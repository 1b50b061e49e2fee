/*
 * Buffers bytes from a stream so that reads can be served in pieces and a status byte can be
 * polled on the same connection without losing the caller's pending input. read hands out bytes
 * from received_ starting at receivedPos_, and only receives more once everything held has been
 * handed out. pollStatusByte first drops the consumed bytes. It then sends *STB? with the
 * termination character and takes the next whole line after any held input as the reply. When the
 * caller's own line is still open, the first terminator is treated as ending that line instead.
 * drainFrom then listens for a settle window and drops late lines. midLine_ records whether the
 * last byte handed out left a line unfinished, which tells pollStatusByte whose line the next
 * terminator ends.
 */
#include "transports/line_input.h"

#include <algorithm>

namespace benchfw::visa {
namespace {

// Bytes taken from the stream per receive; replies are short, downloads go
// the other way.
constexpr std::size_t kReceiveChunk = 16 * 1024;

constexpr unsigned char kStbQuery[] = {'*', 'S', 'T', 'B', '?'};

}  // namespace

// Trims blanks at both ends and allows one leading '+', then needs one to three digits worth at
// most 255: "+17\r\n" gives 17, while "256" and "1000" fail. On failure *stb is left unchanged.
bool parseStatusByteReply(std::string_view line, ViUInt16* stb) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty() || line.size() > 3) return false;
  unsigned value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return false;
  *stb = static_cast<ViUInt16>(value);
  return true;
}

bool LineInput::endsReply(unsigned char byte) const {
  // Either rule alone ends a reply: the terminator only while endAtTerminator_ is set, or any byte
  // with a bit of lastBit_ set.
  return (endAtTerminator_ && byte == terminator_) || (byte & lastBit_) != 0;
}

// Returns received_.size() when no terminator follows from.
std::size_t LineInput::findTerminator(std::size_t from) const {
  const auto at = std::find(received_.begin() + static_cast<std::ptrdiff_t>(from), received_.end(),
                            terminator_);
  return static_cast<std::size_t>(at - received_.begin());
}

void LineInput::keepWholeRepliesBefore(std::size_t end) {
  // Cuts received_ just after the last terminator in [receivedPos_, end), so only whole lines stay
  // held. For example, unread "12\n3" with end 4 keeps three bytes. Bytes before receivedPos_ are
  // never cut.
  std::size_t keep = receivedPos_;
  for (std::size_t i = receivedPos_; i < end; ++i) {
    if (received_[i] == terminator_) keep = i + 1;
  }
  received_.resize(keep);
  midLine_ = false;
}

void LineInput::discard() {
  received_.clear();
  receivedPos_ = 0;
  midLine_ = false;
}

// Appends what has already arrived, without waiting, up to the bound of
// held input.
ViStatus LineInput::holdWaitingInput() {
  for (;;) {
    // Stops once kMaxHeldInput unread bytes are held, on an error, or when nothing more is
    // waiting.
    if (received_.size() - receivedPos_ >= kMaxHeldInput) return VI_SUCCESS;
    const std::size_t had = received_.size();
    // Grows the buffer by a chunk to receive into, then shrinks it back to what actually arrived.
    received_.resize(had + kReceiveChunk);
    std::size_t n = 0;
    const ViStatus st = stream_.receiveWaiting(received_.data() + had, kReceiveChunk, &n);
    received_.resize(had + n);
    if (st != VI_SUCCESS || n == 0) return st;
  }
}

// Appends at least one byte, waiting until the deadline for it.
ViStatus LineInput::receiveMore(const Deadline& deadline) {
  const std::size_t had = received_.size();
  received_.resize(had + kReceiveChunk);
  std::size_t n = 0;
  const ViStatus st = stream_.receive(received_.data() + had, kReceiveChunk, deadline, &n);
  received_.resize(had + n);
  return st;
}

ViStatus LineInput::discardWaiting(const Deadline& deadline) {
  unsigned char scratch[4096];
  for (;;) {
    std::size_t n = 0;
    const ViStatus st = stream_.receiveWaiting(scratch, sizeof scratch, &n);
    if (st != VI_SUCCESS || n == 0) return st;
    // The deadline is checked after each chunk, so input that keeps arriving ends with a time-out.
    if (deadline.expired()) return VI_ERROR_TMO;
  }
}

ViStatus LineInput::read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                         const Deadline& deadline) {
  *got = 0;
  *end = false;
  if (capacity == 0) return VI_SUCCESS;
  // Refills only when every held byte has been handed out; clearing first keeps the buffer from
  // growing across reads.
  if (receivedPos_ == received_.size()) {
    received_.clear();
    receivedPos_ = 0;
    const ViStatus st = receiveMore(deadline);
    // Bytes that came with a failure are handed out by the next read.
    if (st != VI_SUCCESS) return st;
  }
  auto first = received_.begin() + static_cast<std::ptrdiff_t>(receivedPos_);
  auto limit =
      first + static_cast<std::ptrdiff_t>(std::min(capacity, received_.size() - receivedPos_));
  // Stops at the first reply-ending byte within capacity and includes it in the copy; otherwise
  // fills up to capacity.
  auto last = std::find_if(first, limit, [this](unsigned char b) { return endsReply(b); });
  *end = last != limit;
  auto stop = *end ? last + 1 : limit;
  *got = static_cast<std::size_t>(stop - first);
  std::copy(first, stop, data);
  receivedPos_ += *got;
  // A reply ended by lastBit_ on a byte other than the terminator still counts as mid-line.
  midLine_ = *(stop - 1) != terminator_;
  return VI_SUCCESS;
}

ViStatus LineInput::pollStatusByte(ViUInt16* stb, const Deadline& deadline, bool keepEarlierInput,
                                   std::chrono::milliseconds settle, bool* outOfStep) {
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(receivedPos_));
  receivedPos_ = 0;
  bool callerLineOpen = false;
  if (keepEarlierInput) {
    if (ViStatus st = holdWaitingInput(); st != VI_SUCCESS) return st;
    if (received_.size() >= kMaxHeldInput) return VI_ERROR_TMO;
    // With bytes held, the last held byte decides whether the caller's line is open; with none
    // held, midLine_ decides.
    callerLineOpen = received_.empty() ? midLine_ : received_.back() != terminator_;
  } else {
    // Otherwise held partial lines and everything already waiting are thrown away, so the next
    // line is the reply.
    keepWholeReplies();
    if (ViStatus st = discardWaiting(deadline); st != VI_SUCCESS) return st;
  }
  std::size_t replyFrom = received_.size();
  const auto giveUp = [&](ViStatus st) {
    // Drops partial reply bytes but keeps whole lines, then reports the session as out of step.
    keepWholeRepliesBefore(replyFrom);
    *outOfStep = true;
    return st;
  };

  // Ended as the instrument ends what it hears, with the termination
  // character, like the reply it is asked for.
  const ConstBuffer query[] = {{kStbQuery, sizeof kStbQuery}, {&terminator_, 1}};
  std::size_t sent = 0;
  if (ViStatus st = stream_.send(query, 2, deadline, &sent); st != VI_SUCCESS) {
    // Part of a query on the wire would run into the next message.
    return st == VI_ERROR_TMO && sent > 0 ? giveUp(st) : st;
  }

  bool tooLong = false;
  for (std::size_t scanned = replyFrom;;) {
    const std::size_t lineEnd = findTerminator(scanned);
    // The first terminator ends the caller's line, which stays held; the reply starts after it.
    if (lineEnd < received_.size() && callerLineOpen) {
      replyFrom = scanned = lineEnd + 1;
      callerLineOpen = false;
      continue;
    }
    if (lineEnd < received_.size()) {
      const std::string_view line(reinterpret_cast<const char*>(received_.data() + replyFrom),
                                  lineEnd + 1 - replyFrom);
      // A line whose start was cut for length is rejected even if its tail parses.
      const bool ok = !tooLong && parseStatusByteReply(line, stb);
      received_.erase(received_.begin() + static_cast<std::ptrdiff_t>(replyFrom),
                      received_.begin() + static_cast<std::ptrdiff_t>(lineEnd + 1));
      if (!ok) return VI_ERROR_IO;
      // During settle, later lines are dropped, and a later valid status reply overwrites *stb. A
      // time-out there still returns success but marks the session out of step.
      const ViStatus quiet =
          settle.count() == 0 ? VI_SUCCESS : drainFrom(replyFrom, settle, deadline, stb);
      *outOfStep = quiet != VI_SUCCESS;
      return quiet == VI_ERROR_TMO ? VI_SUCCESS : quiet;
    }
    scanned = received_.size();
    if (callerLineOpen && scanned >= kMaxHeldInput) return giveUp(VI_ERROR_TMO);
    // An overlong reply is cut back to replyFrom and read on to its terminator, then rejected.
    if (!callerLineOpen && scanned - replyFrom > kMaxStbReply) {
      received_.resize(replyFrom);
      scanned = replyFrom;
      tooLong = true;
    }
    // A line that keeps coming ends with the time-out (see
    // Session::fillReadBuffer), like one that never comes.
    const bool started = scanned > replyFrom || tooLong;
    // Once reply bytes have started arriving, an expired deadline ends the poll without another
    // receive.
    const ViStatus st = started && deadline.expired() ? VI_ERROR_TMO : receiveMore(deadline);
    if (st == VI_ERROR_TMO) return giveUp(st);
    if (st != VI_SUCCESS) return st;
  }
}

ViStatus LineInput::drainFrom(std::size_t held, std::chrono::milliseconds quiet,
                              const Deadline& deadline, ViUInt16* stb) {
  for (;;) {
    // Whole lines that came are dropped as they complete.
    for (std::size_t lineEnd = findTerminator(held); lineEnd < received_.size();
         lineEnd = findTerminator(held)) {
      const std::string_view line(reinterpret_cast<const char*>(received_.data() + held),
                                  lineEnd + 1 - held);
      // A line that does not parse leaves *stb as it was.
      if (stb) parseStatusByteReply(line, stb);
      received_.erase(received_.begin() + static_cast<std::ptrdiff_t>(held),
                      received_.begin() + static_cast<std::ptrdiff_t>(lineEnd + 1));
    }
    // A partial line longer than kMaxStbReply is dropped to bound the buffer.
    if (received_.size() - held > kMaxStbReply) received_.resize(held);
    if (deadline.expired()) {
      received_.resize(held);
      return VI_ERROR_TMO;
    }
    // The window is quiet shortened to what remains of the deadline: quiet 50 ms with 20 ms left
    // gives 20 ms.
    const Deadline window = Deadline::after(static_cast<ViUInt32>(std::min<long long>(
        quiet.count(), deadline.infinite() ? quiet.count() : deadline.remainingMs())));
    const ViStatus st = receiveMore(window);
    // A window that ends while the deadline still holds means the line went quiet.
    if (st == VI_ERROR_TMO && !deadline.passed()) {
      received_.resize(held);  // a line begun and not finished: no one's
      return VI_SUCCESS;
    }
    if (st != VI_SUCCESS) {
      received_.resize(held);
      return st;
    }
  }
}

}  // namespace benchfw::visa
