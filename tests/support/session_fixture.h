// Opens a resource manager and one socket session to a loopback server, and
// closes both (the manager takes the session along) at the end of a test;
// and dialogues that tests run on more than one transport.
#ifndef BENCHFW_TESTS_SUPPORT_SESSION_FIXTURE_H
#define BENCHFW_TESTS_SUPPORT_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "loopback_server.h"
#include "visa.h"

namespace benchfw::test {

struct OpenSession {
  explicit OpenSession(const LoopbackServer& server, ViUInt32 timeoutMs = 2000) {
    EXPECT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    EXPECT_EQ(viOpen(rm, server.resource().c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, timeoutMs), VI_SUCCESS);
  }
  ~OpenSession() { viClose(rm); }
  OpenSession(const OpenSession&) = delete;
  OpenSession& operator=(const OpenSession&) = delete;

  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;
};

// A message whose bytes fill the 4096-byte write buffer exactly ("*CLS;"
// and a 4091-byte block through viBufWrite), ended by viFlush, then a query
// ("*OPC?\n") whose reply comes back in `reply`: the same steps on every
// transport.
inline void flushAtABufferBoundaryThenQuery(ViSession vi, const std::string& block,
                                            std::string* reply) {
  ASSERT_EQ(viPrintf(vi, "*CLS;"), VI_SUCCESS);
  ViUInt32 accepted = 0;
  ASSERT_EQ(viBufWrite(vi, reinterpret_cast<ViConstBuf>(block.data()),
                       static_cast<ViUInt32>(block.size()), &accepted),
            VI_SUCCESS);
  ASSERT_EQ(viFlush(vi, VI_WRITE_BUF), VI_SUCCESS);
  ASSERT_EQ(viPrintf(vi, "*OPC?\n"), VI_SUCCESS);
  char text[64] = {};
  ASSERT_EQ(viScanf(vi, "%63t", text), VI_SUCCESS);
  *reply = text;
}

}  // namespace benchfw::test

#endif
