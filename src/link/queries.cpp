/*
 * Reads bounded, NUL-terminated replies and builds the instrument dialogue on them: each query
 * writes its command and reads one reply, and checkInstrumentError reads one error-queue entry,
 * throwing unless it is exactly the no-error reply. isMainAppRunning chains the clear, identity
 * and state queries, with a queue check after each.
 */
#include "link/queries.h"

#include <cstdio>
#include <cstring>

#include "link/commands.h"
#include "link/status_check.h"

namespace benchfw {
namespace {

constexpr std::string_view kNoErrorReply = "+0,\"No error\"\n";

}  // namespace

ViUInt32 readReply(ViSession session, StatusCheck& status, ReplyBuffer& replyBuffer) {
  // "%#t" takes the room on entry and gives back the count stored; we
  // terminate ourselves at that count, cut to 1023 characters.
  ViUInt32 length = kReplyBufferSize;
  status.check(viScanf(session, "%#t", &length, replyBuffer));
  // A library that reports more than the room, such as 1024, is clamped to 1023, so the NUL
  // written at index 1023 stays inside the buffer.
  if (length > kReplyBufferSize - 1) length = kReplyBufferSize - 1;
  replyBuffer[length] = '\0';
  return length;
}

bool replyIs(const char* reply, ViUInt32 length, std::string_view expected) {
  return length == expected.size() && std::memcmp(reply, expected.data(), length) == 0;
}

ViUInt32 queryIdentity(ViSession session, StatusCheck& status, ReplyBuffer& replyBuffer) {
  status.check(viPrintf(session, "*IDN?\n"));
  return readReply(session, status, replyBuffer);
}

ViUInt32 queryState(ViSession session, StatusCheck& status, ReplyBuffer& replyBuffer) {
  status.check(viPrintf(session, "%s?\n", kCmdQueryMain));
  return readReply(session, status, replyBuffer);
}

void checkInstrumentError(ViSession session, std::int32_t tag) {
  StatusCheck status;
  ReplyBuffer replyBuffer;
  status.check(viPrintf(session, ":SYST:ERR?\n"));
  const ViUInt32 length = readReply(session, status, replyBuffer);
  // Only the exact bytes pass, so a reply ending in a carriage return is reported as an error.
  if (replyIs(replyBuffer, length, kNoErrorReply)) return;
  std::fprintf(stderr, "(%d) err=%s\n", static_cast<int>(tag), replyBuffer);
  status.check(VI_ERROR_SYSTEM_ERROR);
}

bool isMainAppRunning(ViSession session) {
  StatusCheck status;
  ReplyBuffer replyBuffer;

  // Clearing first keeps a stale reply or an earlier queued error from being read as part of this
  // dialogue.
  status.check(viClear(session));
  status.check(viPrintf(session, "*CLS\n"));
  checkInstrumentError(session, kCheckTagClear);

  std::fprintf(stderr, "*IDN? = ");
  queryIdentity(session, status, replyBuffer);
  std::fprintf(stderr, "%s", replyBuffer);
  checkInstrumentError(session, kCheckTagIdentity);

  std::fprintf(stderr, "%s? = ", kCmdQueryMain);
  const ViUInt32 length = queryState(session, status, replyBuffer);
  std::fprintf(stderr, "%s", replyBuffer);
  checkInstrumentError(session, kCheckTagState);

  // Any reply other than exactly "1\n", including "0\n" or an unexpected text, counts as the sub
  // application.
  return replyIs(replyBuffer, length, kMainRunningReply);
}

}  // namespace benchfw
