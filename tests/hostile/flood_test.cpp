// A peer that never stops sending and never ends its message. Bytes that
// are always waiting never let a wait run out, so each call's own bound has
// to end it: the timeout, or with VI_TMO_IMMEDIATE (which waits for
// nothing but takes what is there) a short stretch of work. A reply read, a
// read-buffer flush, a clear and a status-byte poll (which keeps what it
// finds waiting for the caller, up to a bound) all come back with
// VI_ERROR_TMO instead of reading forever.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "loopback_server.h"
#include "session_fixture.h"
#include "visa.h"

namespace benchfw::test {
namespace {

// Sends chunk after chunk of a message that has no end, until the client
// hangs up, the server shuts the connection down, or the test says stop.
// `started` is raised once the first chunk waits at the client.
void flood(int fd, const std::atomic<bool>& stop, Signal& started) {
  const std::string chunk(64 * 1024, 'X');
  bool first = true;
  while (!stop && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    if (first && waitUntilDelivered(fd)) started.raise();
    first = false;
  }
}

TEST(Flood, EndlessReplyEndsWithTheTimeout) {
  struct Call {
    const char* name;
    std::function<ViStatus(ViSession)> run;
    bool mayFinish;  // ends well if it finds nothing waiting at some moment
  };
  const Call calls[] = {
      {"viScanf",
       [](ViSession vi) {
         char reply[1024];
         ViUInt32 size = sizeof reply;
         return viScanf(vi, "%#t", &size, reply);
       },
       false},
      {"viFlush",
       [](ViSession vi) {
         // One byte of the reply matches; the flush reads on to its end.
         ViStatus st = viScanf(vi, "X");
         return st == VI_SUCCESS ? viFlush(vi, VI_READ_BUF) : st;
       },
       false},
      // A clear drops input faster than it comes, so it may catch up.
      {"viClear", [](ViSession vi) { return viClear(vi); }, true},
      {"viReadSTB",
       [](ViSession vi) {
         ViUInt16 stb = 0;
         return viReadSTB(vi, &stb);
       },
       false},
  };
  for (ViUInt32 timeout : {ViUInt32{300}, ViUInt32{VI_TMO_IMMEDIATE}}) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.name) + " with timeout " + std::to_string(timeout));
      std::atomic<bool> stop{false};
      Signal started;
      LoopbackServer server([&](int fd) { flood(fd, stop, started); });
      OpenSession s(server, timeout);
      // A read buffer of one byte makes the reader far slower than the
      // peer, so that bytes are always waiting whenever it looks.
      ASSERT_EQ(viSetBuf(s.vi, VI_READ_BUF, 1), VI_SUCCESS);
      ASSERT_TRUE(started.wait());
      auto result = std::async(std::launch::async, [&] { return call.run(s.vi); });
      const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      stop = true;  // lets a call that did not end see the connection close
      const ViStatus status = result.get();
      EXPECT_TRUE(ended) << "the call read on as long as the peer sent";
      if (ended && !(call.mayFinish && status == VI_SUCCESS)) {
        EXPECT_EQ(status, VI_ERROR_TMO);
      }
    }
  }
}

}  // namespace
}  // namespace benchfw::test
