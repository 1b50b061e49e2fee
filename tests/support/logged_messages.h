// Program messages as the simulator's log shows them on a transport that
// carries END (VXI-11 device_write calls, HiSLIP Data messages, GPIB bus
// writes): the writes that
// carried each message, whether each asserted END, and the message the
// instrument parsed; and the check every such transport's whole update
// passes.
#ifndef BENCHFW_TESTS_SUPPORT_LOGGED_MESSAGES_H
#define BENCHFW_TESTS_SUPPORT_LOGGED_MESSAGES_H

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "payload/images.h"
#include "wire/image_format.h"

namespace benchfw::test {

struct LoggedMessage {
  struct Write {
    std::size_t length;
    bool end;
    std::string last;  // the last byte, quoted and escaped
  };
  std::vector<Write> writes;
  std::string parsed;
};

// The messages the client whose log name contains `who` delivered, in
// order, from lines "<verb>... len=N end=0|1 last=..." (a message ends with
// the write that carries END; the parsed form follows it in the log).
inline std::vector<LoggedMessage> messagesOf(const std::string& log, const std::string& who,
                                             const std::string& verb) {
  std::vector<LoggedMessage> messages(1);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // "<seconds> <who> <text>"
    const auto whoAt = line.find(' ');
    const auto textAt = line.find(' ', whoAt + 1);
    if (whoAt == std::string::npos || textAt == std::string::npos ||
        line.substr(whoAt + 1, textAt - whoAt - 1).find(who) == std::string::npos)
      continue;
    const std::string text = line.substr(textAt + 1);
    std::size_t length = 0;
    int end = 0;
    // The verb may run on before " len=" ("Data" and "DataEND" on HiSLIP).
    const auto lenAt = text.find(" len=");
    if (text.rfind(verb, 0) == 0 && lenAt != std::string::npos && text.find(' ') == lenAt &&
        std::sscanf(text.c_str() + lenAt, " len=%zu end=%d", &length, &end) == 2) {
      const auto lastAt = text.find(" last=");
      messages.back().writes.push_back(
          {length, end == 1, lastAt == std::string::npos ? "" : text.substr(lastAt + 6)});
      if (end == 1) messages.emplace_back();
    } else if (text.rfind("<- \"", 0) == 0 && text.back() == '"' && messages.size() >= 2) {
      messages[messages.size() - 2].parsed = text.substr(4, text.size() - 5);
    }
  }
  messages.pop_back();  // the one still open
  return messages;
}

inline std::size_t bytesOf(const LoggedMessage& message) {
  std::size_t total = 0;
  for (const auto& w : message.writes) total += w.length;
  return total;
}

inline std::string blockSummary(const unsigned char* image, std::size_t size) {
  char text[64];
  std::snprintf(text, sizeof text, "<block %zu bytes crc32 %08" PRIx32 ">", size,
                wire::image::crc32(image, size));
  return text;
}

// Every message ends with END on its line feed; a download is one message
// of writes no larger than `largestWrite` (what the device takes), END on
// the last only, then "*OPC?".
inline void expectDownloadsOnTheWire(const std::vector<LoggedMessage>& messages,
                                     std::size_t largestWrite) {
  struct Expected {
    std::string command;
    const unsigned char* image;
    std::size_t size;
  };
  const Expected downloads[] = {{":DIAG:HW:HOST:FW:UPD:SUB", subAppImage, kSubAppImageSize},
                                {":DIAG:HW:HOST:FW:UPD:MAIN", mainAppImage, kMainAppImageSize}};
  std::size_t found = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const LoggedMessage& msg = messages[i];
    SCOPED_TRACE("message " + std::to_string(i) + ": " + msg.parsed.substr(0, 80));
    ASSERT_FALSE(msg.writes.empty());
    EXPECT_EQ(msg.writes.back().last, R"("\n")");
    for (std::size_t w = 0; w + 1 < msg.writes.size(); ++w) EXPECT_FALSE(msg.writes[w].end);
    if (msg.parsed.rfind(":DIAG:HW:HOST:FW:UPD:", 0) != 0) continue;

    ASSERT_LT(found, 2u);
    const Expected& d = downloads[found++];
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09zu", d.size);
    EXPECT_EQ(msg.parsed, d.command + " #9" + digits + blockSummary(d.image, d.size));
    for (const auto& w : msg.writes) EXPECT_LE(w.length, largestWrite);
    EXPECT_EQ(bytesOf(msg), d.command.size() + 1 + 2 + 9 + d.size + 1);
    ASSERT_LT(i + 1, messages.size());
    EXPECT_EQ(messages[i + 1].parsed, "*OPC?");
    EXPECT_EQ(bytesOf(messages[i + 1]), 6u);
  }
  EXPECT_EQ(found, 2u);
}

}  // namespace benchfw::test

#endif
