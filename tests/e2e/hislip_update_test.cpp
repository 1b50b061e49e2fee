// The real updater against the real simulator over HiSLIP
// (TCPIP0::127.0.0.1::hislip0,PORT::INSTR, the port a free one): whole
// updates with the exact standard error, the stored images byte for byte
// and each program message's Data/DataEND messages as the instrument saw
// them; a download cut off and resumed; a restart outlasting the
// updater's waits. (Status queries answered late or never:
// late_poll_test.cpp.)
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_stderr.h"
#include "logged_messages.h"
#include "payload/images.h"
#include "programs.h"
#include "scratch_dir.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

class HislipEndToEnd : public ::testing::Test {
 protected:
  void startSim(const std::vector<std::string>& extra) {
    std::vector<std::string> flags = {"--port",        "0", "--hislip", "--hislip-port", "0",
                                      "--save-images", dir_};
    flags.insert(flags.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Simulator>(dir_, flags);
    resource_ = sim_->hislipResource();
    ASSERT_FALSE(resource_.empty()) << "benchfw-sim named no HiSLIP port:\n" << sim_->errors();
  }
  UpdaterRun update() {
    UpdaterRun run = runUpdater(dir_, resource_, 240s);
    EXPECT_TRUE(run.status.has_value()) << "benchfw did not end; it wrote:\n" << run.err;
    EXPECT_EQ(run.out, "") << "benchfw wrote to standard output";
    return run;
  }
  void expectStored(const char* app, const unsigned char* image, std::size_t size) const {
    EXPECT_EQ(readBytes(dir_ + "/" + app + ".bin"), std::vector<std::uint8_t>(image, image + size))
        << "the stored " << app << " image differs from the embedded one";
  }
  void TearDown() override {
    if (HasFailure() && sim_) {
      const std::string log = sim_->log();
      ADD_FAILURE() << "benchfw-sim log (last part):\n"
                    << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    }
  }

  const ScratchDir scratch_{"hislip"};
  const std::string dir_ = scratch_.path();
  std::unique_ptr<Simulator> sim_;
  std::string resource_;
};

// The largest message the instrument takes; the library keeps each Data
// message a header short of it. The instrument holds the client to
// RMT-delivered as a strict one does (a slip would show as -410 in the
// updater's error check), and one of them tags the Data before a
// response's last 0xFFFFFFFF.
struct MessageLimit {
  const char* name;
  std::size_t maxMessage;
  std::vector<std::string> flags;
  friend void PrintTo(const MessageLimit& c, std::ostream* os) { *os << c.name; }
};

class FullUpdate : public HislipEndToEnd, public ::testing::WithParamInterface<MessageLimit> {};

TEST_P(FullUpdate, SendsEachMessageAsDataEndingInDataEnd) {
  std::vector<std::string> flags = {"--restart-time", "0", "--hislip-max-message",
                                    std::to_string(GetParam().maxMessage)};
  flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  startSim(flags);
  const UpdaterRun run = update();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, Texts{resource_}.fullUpdate());
  expectStored("sub", subAppImage, kSubAppImageSize);
  expectStored("main", mainAppImage, kMainAppImageSize);
  sim_->process().stop();
  const std::string log = sim_->log();
  expectDownloadsOnTheWire(messagesOf(log, "hislip#", "Data"), GetParam().maxMessage - 16);
  // Three sessions, each with the instrument's lock taken at the open.
  EXPECT_EQ(occurrences(log, "lock granted"), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Hislip, FullUpdate,
    ::testing::Values(MessageLimit{"Messages1MiB", 1u << 20, {"--hislip-rmt-check"}},
                      MessageLimit{
                          "Messages4096", 4096, {"--hislip-rmt-check", "--hislip-interrupted"}}),
    [](const auto& row) { return std::string(row.param.name); });

// The link drops in the middle of the main image: the run fails as it
// does on every transport, and the next run finds the sub application and
// completes.
TEST_F(HislipEndToEnd, DownloadCutOffThenResumed) {
  startSim({"--restart-time", "0", "--drop-download", "main:1000000"});
  const Texts texts{resource_};
  UpdaterRun run = update();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, texts.cutInMainImage());
  run = update();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, texts.updateFromSub(Texts::subAfter()));
  expectStored("main", mainAppImage, kMainAppImageSize);
}

// Each restart outlasts the updater's wait after it: both channels are
// refused until the instrument is back, and the open is retried.
TEST_F(HislipEndToEnd, UpdaterRetriesWhileTheInstrumentRestarts) {
  startSim({"--restart-time", "7"});
  const UpdaterRun run = update();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, Texts{resource_}.fullUpdate());
  expectStored("main", mainAppImage, kMainAppImageSize);
}

}  // namespace
}  // namespace benchfw::test
