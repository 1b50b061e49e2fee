#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "recording_transport.h"
#include "session/formatted_io.h"
#include "session_fixture.h"
#include "visa.h"

namespace benchfw::test {
namespace {

ViStatus print(visa::Session& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ViStatus st = visa::formattedWrite(s, format, args);
  va_end(args);
  return st;
}

std::string allBytes(const std::vector<WriteCall>& calls) {
  std::string all;
  for (const WriteCall& c : calls) all += c.bytes;
  return all;
}

// An image with line feeds and NULs in it, neither of which may end or
// shorten the message.
std::string testImage(std::size_t size) {
  std::string image(size, '\0');
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  image[0] = '\n';
  image[1] = '\0';
  image[size - 1] = '\n';
  return image;
}

TEST(FormattedWrite, ConversionsRenderLikeTheirCCounterparts) {
  struct Case {
    std::function<ViStatus(visa::Session&)> call;
    std::string expected;
  };
  const Case cases[] = {
      {[](auto& s) { return print(s, "%s #9%09d", "SYST:UPD", 3740624); }, "SYST:UPD #9003740624"},
      {[](auto& s) { return print(s, "%5d|%-5d|%+d|% d|%05d", 42, 42, 42, 42, -42); },
       "   42|42   |+42| 42|-0042"},
      {[](auto& s) { return print(s, "%u %x %#X %o %#o", 4000000000u, 255, 255, 8, 8); },
       "4000000000 ff 0XFF 10 010"},
      {[](auto& s) { return print(s, "%ld %lld %hd %hhu", -5L, 1LL << 40, 70000, 300); },
       "-5 1099511627776 4464 44"},
      {[](auto& s) { return print(s, "%*d|%-*d|%.3d|%.0d", 4, 7, 3, 7, 5, 0); }, "   7|7  |005|"},
      {[](auto& s) { return print(s, "%c%c|%3s|%.2s|100%%", 'O', 'K', "a", "abc"); },
       "OK|  a|ab|100%"},
      {[](auto& s) { return print(s, "A\\tB\\rC\\\\D\\\"E\\101\\0"); },
       std::string("A\tB\rC\\D\"EA\0", 11)},
      // Format bytes in an argument are data, never a format.
      {[](auto& s) { return print(s, "%s", "%s%n%d\\n"); }, "%s%n%d\\n"},
  };
  for (const Case& c : cases) {
    std::vector<WriteCall> calls;
    auto session = recordingSession(&calls);
    ASSERT_EQ(c.call(*session), VI_SUCCESS) << c.expected;
    ASSERT_EQ(session->flushWriteBuffer(), VI_SUCCESS);
    EXPECT_EQ(allBytes(calls), c.expected);
  }
}

TEST(FormattedWrite, BadFormatsSendNothing) {
  struct Case {
    const char* format;
    ViStatus status;
  } cases[] = {
      {"*RST\n%f", VI_ERROR_NSUP_FMT},   {"%b", VI_ERROR_NSUP_FMT},
      {"%,5d", VI_ERROR_NSUP_FMT},       {"%ls", VI_ERROR_NSUP_FMT},
      {"*RST\n%q", VI_ERROR_INV_FMT},    {"50%", VI_ERROR_INV_FMT},
      {"%5", VI_ERROR_INV_FMT},          {"end\\", VI_ERROR_INV_FMT},
      {"\\9", VI_ERROR_INV_FMT},         {"\\777", VI_ERROR_INV_FMT},
      {"%99999999d", VI_ERROR_NSUP_FMT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<WriteCall> calls;
    auto session = recordingSession(&calls);
    EXPECT_EQ(print(*session, c.format, 1.0), c.status);
    ASSERT_EQ(session->flushWriteBuffer(), VI_SUCCESS);
    EXPECT_TRUE(calls.empty());
  }
  std::vector<WriteCall> calls;
  auto session = recordingSession(&calls);
  EXPECT_EQ(print(*session, "*IDN?\n%s", nullptr), VI_ERROR_INV_PARAMETER);
  EXPECT_TRUE(calls.empty());
}

// A width or precision taken from the arguments ('*') meets the same cap as
// one written in the format: a huge or negative one is refused before a
// byte is rendered, and nothing is sent.
TEST(FormattedWrite, StarWidthsAndPrecisionsMeetTheLiteralCap) {
  struct Case {
    const char* format;
    int count;
    ViStatus status;
    std::size_t size;  // bytes rendered when accepted
  } cases[] = {
      {"*CLS\n%*d", 65535, VI_SUCCESS, 5 + 65535},
      {"*CLS\n%*d", -65535, VI_SUCCESS, 5 + 65535},  // left-aligned
      {"*CLS\n%.*d", 65535, VI_SUCCESS, 5 + 65535},
      {"*CLS\n%.*d", -1, VI_SUCCESS, 5 + 1},  // no precision
      {"*CLS\n%.*d", INT_MIN, VI_SUCCESS, 5 + 1},
      {"*CLS\n%*d", 65536, VI_ERROR_NSUP_FMT, 0},
      {"*CLS\n%*d", -65536, VI_ERROR_NSUP_FMT, 0},
      {"*CLS\n%*d", INT_MAX, VI_ERROR_NSUP_FMT, 0},
      {"*CLS\n%*d", INT_MIN, VI_ERROR_NSUP_FMT, 0},
      {"*CLS\n%.*d", 65536, VI_ERROR_NSUP_FMT, 0},
      {"*CLS\n%.*d", 300000000, VI_ERROR_NSUP_FMT, 0},
      {"*CLS\n%.*d", INT_MAX, VI_ERROR_NSUP_FMT, 0},
      {"*CLS\n%.*s", 65536, VI_ERROR_NSUP_FMT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " with " + std::to_string(c.count));
    std::vector<WriteCall> calls;
    auto session = recordingSession(&calls);
    const bool isString = std::string(c.format).back() == 's';
    const ViStatus st =
        isString ? print(*session, c.format, c.count, "1") : print(*session, c.format, c.count, 1);
    EXPECT_EQ(st, c.status);
    ASSERT_EQ(session->flushWriteBuffer(), VI_SUCCESS);
    EXPECT_EQ(allBytes(calls).size(), c.size);
  }
}

// Each line feed of the format ends a message with END; a line feed in an
// argument is data; what follows the last one waits for more.
TEST(FormattedWrite, FormatLineFeedsEndMessages) {
  std::vector<WriteCall> calls;
  auto session = recordingSession(&calls);
  ASSERT_EQ(print(*session, "%s\n*OPC?\\n:STAT", "A\nB"), VI_SUCCESS);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].bytes, "A\nB\n");
  EXPECT_TRUE(calls[0].end);
  EXPECT_EQ(calls[1].bytes, "*OPC?\n");
  EXPECT_TRUE(calls[1].end);
  ASSERT_EQ(session->flushWriteBuffer(), VI_SUCCESS);
  EXPECT_EQ(calls.back().bytes, ":STAT");
}

// The download: a header without a line feed, the image through
// viBufWrite, then "\n*OPC?\n". The image is handed to the transport in
// place (one gather write, no copy through the buffer), no piece of it
// carries END, and the first line feed of the trailer ends the message.
TEST(FormattedWrite, LargeBlockGoesOutInOneGatherWriteWithoutEnd) {
  const std::string image = testImage(3 * 1024 * 1024 + 17);
  const auto* block = reinterpret_cast<const unsigned char*>(image.data());
  std::vector<WriteCall> calls;
  auto session = recordingSession(&calls);

  ASSERT_EQ(print(*session, "%s #9%09d", "SYST:UPD", static_cast<int>(image.size())), VI_SUCCESS);
  EXPECT_TRUE(calls.empty());
  std::size_t accepted = 0;
  ASSERT_EQ(session->writeBytes(block, image.size(), false, &accepted), VI_SUCCESS);
  EXPECT_EQ(accepted, image.size());
  ASSERT_EQ(calls.size(), 1u);
  const WriteCall& gather = calls[0];
  EXPECT_FALSE(gather.end);
  ASSERT_EQ(gather.parts.size(), 2u);
  EXPECT_EQ(gather.parts[1].data, block) << "the block was copied";
  EXPECT_EQ(gather.bytes.size() % visa::Session::kDefaultBufferSize, 0u);

  ASSERT_EQ(print(*session, "\n*OPC?\n"), VI_SUCCESS);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].end);
  EXPECT_EQ(calls[1].bytes.back(), '\n');
  EXPECT_EQ(calls[2].bytes, "*OPC?\n");
  EXPECT_EQ(allBytes(calls),
            "SYST:UPD #9" + std::to_string(image.size()).insert(0, 2, '0') + image + "\n*OPC?\n");
}

// Full buffers leave without END as they fill, whichever call fills them;
// a message that ends exactly on a buffer boundary still carries END.
TEST(FormattedWrite, FullBuffersLeaveWithoutEnd) {
  std::vector<WriteCall> calls;
  auto session = recordingSession(&calls);
  ASSERT_EQ(session->setBufferSize(VI_WRITE_BUF, 8), VI_SUCCESS);
  const std::string text = "0123456789ABCDE";  // 15 bytes: one full buffer, 7 left
  std::size_t accepted = 0;
  ASSERT_EQ(session->writeBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                false, &accepted),
            VI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bytes, "01234567");
  EXPECT_FALSE(calls[0].end);
  ASSERT_EQ(print(*session, "\n"), VI_SUCCESS);  // the 8th byte: full, and the end
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].bytes, "89ABCDE\n");
  EXPECT_TRUE(calls[1].end);
}

// viFlush ends the message even when its bytes have all left already (a
// full buffer, a block, flush-on-access): an empty write carries END.
TEST(FormattedWrite, FlushEndsAMessageWhoseBytesAlreadyLeft) {
  struct Step {
    std::string bytes;
    bool end;
  };
  struct Case {
    const char* name;
    std::function<void(visa::Session&)> before;
    std::vector<Step> expected;  // every write, the flush's included
  };
  auto put = [](visa::Session& s, const std::string& text) {
    std::size_t accepted = 0;
    ASSERT_EQ(s.writeBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false,
                           &accepted),
              VI_SUCCESS);
  };
  const Case cases[] = {
      {"BufferFilledExactly",
       [&](auto& s) {
         ASSERT_EQ(print(s, "*CLS;"), VI_SUCCESS);
         put(s, "abc");
       },
       {{"*CLS;abc", false}, {"", true}}},
      {"BlockOfWholeBuffers",
       [&](auto& s) { put(s, "0123456789ABCDEF"); },
       {{"0123456789ABCDEF", false}, {"", true}}},
      {"FlushOnAccess",
       [&](auto& s) {
         ASSERT_EQ(s.setAttribute(VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS), VI_SUCCESS);
         ASSERT_EQ(print(s, "*CLS"), VI_SUCCESS);
       },
       {{"*CLS", false}, {"", true}}},
      {"PartOfABuffer",
       [&](auto& s) { put(s, "0123456789"); },
       {{"01234567", false}, {"89", true}}},
      {"MessageEndedAlready",
       [&](auto& s) { ASSERT_EQ(print(s, "*CLS\n"), VI_SUCCESS); },
       {{"*CLS\n", true}}},
      {"EndNotSent",
       [&](auto& s) {
         ASSERT_EQ(s.setAttribute(VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
         put(s, "01234567");
       },
       {{"01234567", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WriteCall> calls;
    auto session = recordingSession(&calls);
    ASSERT_EQ(session->setBufferSize(VI_WRITE_BUF, 8), VI_SUCCESS);
    c.before(*session);
    ASSERT_EQ(session->flushWriteBuffer(), VI_SUCCESS);
    ASSERT_EQ(session->flushWriteBuffer(), VI_SUCCESS);  // nothing more to end
    ASSERT_EQ(calls.size(), c.expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].bytes, c.expected[i].bytes) << "write " << i;
      EXPECT_EQ(calls[i].end, c.expected[i].end) << "write " << i;
    }
  }
}

// A send that fails breaks the message it belonged to: nothing of it --
// neither what was pending in the buffer nor what would have stayed there
// -- may go out in front of the next message.
TEST(FormattedWrite, BytesOfAFailedSendNeverPrefixTheNextMessage) {
  struct Case {
    const char* name;
    std::function<ViStatus(visa::Session&)> failing;  // its first write fails
  };
  auto put = [](visa::Session& s, const std::string& text, bool endsMessage) {
    std::size_t accepted = 0;
    return s.writeBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                        endsMessage, &accepted);
  };
  const Case cases[] = {
      // "HDR " pending, a block of two whole buffers and two bytes more.
      {"BlockAfterAHeader",
       [&](auto& s) {
         EXPECT_EQ(print(s, "HDR "), VI_SUCCESS);
         return put(s, std::string(12, 'B') + "bb", false);
       }},
      {"FullBufferOfAFormattedWrite", [&](auto& s) { return print(s, "0123456789AB"); }},
      {"Flush",
       [&](auto& s) {
         EXPECT_EQ(print(s, "*IDN?"), VI_SUCCESS);
         return s.flushWriteBuffer();
       }},
      {"FlushOnAccess",
       [&](auto& s) {
         EXPECT_EQ(s.setAttribute(VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS), VI_SUCCESS);
         return print(s, "*IDN?");
       }},
      {"MessageEnd", [&](auto& s) { return put(s, "*IDN?\n", true); }},
  };
  for (const Case& c : cases) {
    for (const std::size_t taken : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(taken) + " bytes taken");
      std::vector<WriteCall> calls;
      auto session = recordingSession(&calls, WriteFailure{0, VI_ERROR_TMO, taken});
      ASSERT_EQ(session->setBufferSize(VI_WRITE_BUF, 8), VI_SUCCESS);
      EXPECT_EQ(c.failing(*session), VI_ERROR_TMO);
      ASSERT_EQ(calls.size(), 1u);
      ASSERT_EQ(print(*session, "*CLS\n"), VI_SUCCESS);
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].bytes, "*CLS\n");
      EXPECT_TRUE(calls[1].end);
    }
  }
}

// On a socket END has no wire form: at the same boundary the flush sends
// nothing more, and nothing is lost, doubled or left behind.
TEST(FormattedWrite, SocketFlushAtABufferBoundary) {
  const std::string block(4096 - 5, 'x');
  const std::string expected = "*CLS;" + block + "*OPC?\n";
  std::promise<std::string> received;
  LoopbackServer server([&](int fd) {
    received.set_value(readBytes(fd, expected.size()));
    sendText(fd, "1\n");
    readToEof(fd);
  });
  OpenSession s(server);
  std::string reply;
  flushAtABufferBoundaryThenQuery(s.vi, block, &reply);
  EXPECT_EQ(reply, "1\n");
  EXPECT_TRUE(received.get_future().get() == expected) << "the peer saw other bytes";
}

// The same download over a real socket: the instrument sees every byte
// once, in order, and the session stays usable for the "*OPC?" reply.
TEST(FormattedWrite, PeerSeesTheDownloadByteForByte) {
  const std::string image = testImage(3 * 1024 * 1024);
  const std::string header = "SYST:UPD #9" + std::string("00") + std::to_string(image.size());
  const std::string expected = header + image + "\n*OPC?\n";
  std::promise<std::string> received;
  LoopbackServer server([&](int fd) {
    std::string got = readBytes(fd, expected.size());
    sendText(fd, "1\n");
    received.set_value(got + readToEof(fd));
  });
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, server.resource().c_str(), VI_EXCLUSIVE_LOCK, 100, &vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 120000), VI_SUCCESS);
  EXPECT_EQ(viPrintf(vi, "%s #9%09d", "SYST:UPD", static_cast<int>(image.size())), VI_SUCCESS);
  ViUInt32 written = 0;
  EXPECT_EQ(viBufWrite(vi, reinterpret_cast<ViConstBuf>(image.data()),
                       static_cast<ViUInt32>(image.size()), &written),
            VI_SUCCESS);
  EXPECT_EQ(written, image.size());
  EXPECT_EQ(viPrintf(vi, "\n*OPC?\n"), VI_SUCCESS);
  char reply[1024] = {};
  ViUInt32 count = sizeof reply - 1;
  EXPECT_EQ(viScanf(vi, "%#t", &count, reply), VI_SUCCESS);
  EXPECT_STREQ(reply, "1\n");
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
  EXPECT_TRUE(received.get_future().get() == expected) << "the peer saw other bytes";
}

}  // namespace
}  // namespace benchfw::test
