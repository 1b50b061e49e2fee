// The resource string is the user's data: printf directives and bytes that
// are not ASCII are shown literally in "Open Instrument(...)" and handed to
// viOpen as they are. A name our library cannot parse (these, and the
// typos a technician makes) or a class it does not serve can never open,
// however long the updater waits: the run ends at its first attempt, with
// the same "VISA error" and exit status as any failure to open.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "driver/rehearsal.h"
#include "driver/run_frame.h"
#include "entry_point.h"
#include "expected_stderr.h"
#include "programs.h"
#include "scratch_dir.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

struct Name {
  const char* label;
  const char* resource;
};

// Named by its label in test names (its bytes are not all printable).
void PrintTo(const Name& name, std::ostream* os) { *os << name.label; }

class ResourceString : public ::testing::TestWithParam<Name> {};

// The built benchfw on `resource`; a rehearsal build refuses names that may
// lead off this machine before it reaches VISA, so those go through the
// same run frame here, with our library and the program's clock.
UpdaterRun runSomehow(const std::string& resource) {
  if (!placeholderImages() || namesInstrumentOnThisMachine(resource)) {
    const ScratchDir scratch("hostile-resource");
    return runUpdater(scratch.path(), resource, 30s);
  }
  const Outcome o = runEntry(runFrame, {"benchfw", resource});
  return UpdaterRun{o.result, o.err, ""};
}

TEST_P(ResourceString, IsPrintedLiterallyAndFailsAtOnce) {
  const std::string resource = GetParam().resource;
  const auto start = std::chrono::steady_clock::now();
  const UpdaterRun run = runSomehow(resource);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.status.has_value()) << "benchfw did not end";
  EXPECT_EQ(*run.status, 1);
  EXPECT_EQ(run.err, kOpenVisa + Texts{resource}.open() + kVisaError);
  EXPECT_EQ(run.out, "");
  // A retried open goes on for the whole 120 s window; 10 s leaves room for
  // a sanitizer build on a busy machine (1.05 s has been seen) and still
  // tells a retry apart.
  EXPECT_LT(took, 10s) << "an open that can never succeed was retried";
}

INSTANTIATE_TEST_SUITE_P(
    Names, ResourceString,
    ::testing::Values(Name{"SocketPort", "TCPIP0::127.0.0.1::%s%n%x\xc3\xa9\xff::SOCKET"},
                      Name{"Vxi11Device", "TCPIP0::127.0.0.1::inst%s%n%hhn\xff\xfe::INSTR"},
                      Name{"MisspeltClass", "TCPIP0::127.0.0.1::5025::SOKET"},
                      Name{"PortOutOfRange", "TCPIP0::localhost::65536::SOCKET"},
                      Name{"OneColon", "TCPIP0:127.0.0.1::5025::SOCKET"},
                      Name{"BareAddress", "192.168.0.20"}, Name{"AnOption", "--help"},
                      Name{"Empty", ""}, Name{"ClassNotServed", "VXI0::1::INSTR"}),
    [](const ::testing::TestParamInfo<Name>& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace benchfw::test
