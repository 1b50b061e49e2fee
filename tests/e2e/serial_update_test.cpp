// The built benchfw updates benchfw-sim over its serial line, a
// pseudo-terminal (ASRL/dev/pts/N::INSTR): the line hangs up at each
// restart and keeps its path, so every phase opens it again. One ctest
// test per case (e2e.<case>, see CMakeLists.txt).
//
// The line's speed comes from our library's configuration file, as on a
// technician's machine; the library reads only its system-wide file, so
// that update runs the updater's own code here, in this process, with our
// library pointed at the test's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/config_file.h"
#include "core/testing.h"
#include "driver/run_frame.h"
#include "entry_point.h"
#include "expected_stderr.h"
#include "payload/images.h"
#include "programs.h"
#include "scratch_dir.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

class SerialUpdate : public ::testing::Test {
 protected:
  // A simulator with a serial line at `baud`, restarting in 1 s and keeping
  // the images it stores.
  const std::string& start(const std::vector<std::string>& flags) {
    std::filesystem::create_directory(images());
    std::vector<std::string> all = {"--port",        "0",     "--serial", "--restart-time", "1",
                                    "--save-images", images()};
    all.insert(all.end(), flags.begin(), flags.end());
    sim_ = std::make_unique<Simulator>(scratch_.path(), all);
    return sim_->serialResource();
  }
  UpdaterRun update(const std::string& resource) {
    return runUpdater(scratch_.path(), resource, 280s);
  }
  void expectStored(const char* app, const unsigned char* image, std::size_t size) const {
    EXPECT_EQ(readBytes(images() + "/" + app + ".bin"),
              std::vector<std::uint8_t>(image, image + size))
        << "the stored " << app << " image differs from the embedded one";
  }
  std::string images() const { return scratch_.path() + "/images"; }
  void TearDown() override {
    if (HasFailure() && sim_) {
      const std::string log = sim_->log();
      ADD_FAILURE() << "benchfw-sim log (last part):\n"
                    << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    }
  }

  const ScratchDir scratch_{"e2e-serial"};
  std::unique_ptr<Simulator> sim_;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A whole update at a paced line speed: both images arrive whole, and the
// line went down at each of the two restarts and came back on its path.
TEST_F(SerialUpdate, serial_update) {
  const std::string& resource = start({"--baud", "4000000"});
  ASSERT_FALSE(resource.empty()) << "benchfw-sim named no serial line:\n" << sim_->errors();
  const UpdaterRun run = update(resource);
  ASSERT_TRUE(run.status.has_value()) << "benchfw did not end; it wrote:\n" << run.err;
  EXPECT_EQ(*run.status, 0);
  EXPECT_EQ(run.err, Texts{resource}.fullUpdate());
  EXPECT_EQ(run.out, "");
  expectStored("sub", subAppImage, kSubAppImageSize);
  expectStored("main", mainAppImage, kMainAppImageSize);
  const std::string log = sim_->log();
  EXPECT_EQ(count(log, ": the instrument restarts"), 2u);
  EXPECT_EQ(count(log, "line up on " + resource.substr(4, resource.size() - 11)), 3u);
}

// The instrument drops the line in the middle of the main image: the write
// finds it hung up and the run ends with "VISA error"; run again, the
// updater finds the sub application and completes.
TEST_F(SerialUpdate, serial_cut_in_main_image) {
  const std::string& resource = start({"--baud", "0", "--drop-download", "main:1000000"});
  ASSERT_FALSE(resource.empty()) << "benchfw-sim named no serial line:\n" << sim_->errors();
  const Texts texts{resource};
  UpdaterRun run = update(resource);
  ASSERT_TRUE(run.status.has_value()) << "benchfw did not end; it wrote:\n" << run.err;
  EXPECT_EQ(*run.status, 1);
  EXPECT_EQ(run.err, texts.cutInMainImage());
  EXPECT_FALSE(std::filesystem::exists(images() + "/main.bin"));

  run = update(resource);
  ASSERT_TRUE(run.status.has_value()) << "benchfw did not end; it wrote:\n" << run.err;
  EXPECT_EQ(*run.status, 0);
  EXPECT_EQ(run.err, texts.updateFromSub(Texts::subAfter()));
  expectStored("main", mainAppImage, kMainAppImageSize);
}

// The speed the line's terminal was last set to, as another descriptor on
// it sees it.
speed_t lineSpeed(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  const bool read = fd >= 0 && ::tcgetattr(fd, &t) == 0;
  if (fd >= 0) ::close(fd);
  return read ? cfgetospeed(&t) : B0;
}

// A whole update with the simulator's line and our library's setting for
// it at the same speed, taken from the configuration file (where a
// technician sets it): the line runs at that speed from the first open on.
class ConfiguredSpeed : public SerialUpdate, public ::testing::WithParamInterface<unsigned> {
 protected:
  void TearDown() override {
    visa::useConfigurationFileForTests("");
    SerialUpdate::TearDown();
  }
};

TEST_P(ConfiguredSpeed, serial_update_at_configured_speed) {
  const unsigned baud = GetParam();
  const std::string& resource = start({"--baud", std::to_string(baud)});
  ASSERT_FALSE(resource.empty()) << "benchfw-sim named no serial line:\n" << sim_->errors();
  const std::string conf = scratch_.path() + "/visa.conf";
  std::ofstream(conf) << "[" << resource << "]\nbaud = " << baud << "\n";
  visa::useConfigurationFileForTests(conf);

  const test::Outcome run = runEntry(runFrame, {"benchfw", resource});
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.err, Texts{resource}.fullUpdate());
  expectStored("sub", subAppImage, kSubAppImageSize);
  expectStored("main", mainAppImage, kMainAppImageSize);
  const std::string path = resource.substr(4, resource.size() - 11);
  EXPECT_EQ(lineSpeed(path), baud == 115200 ? B115200 : B4000000);
}

// A mistake in the library's file: the updater's run ends where it opens
// VISA, with the library's one line naming the wrong line between its own
// two, and nothing is opened.
TEST(ConfigurationMistake, library_file_mistake_ends_at_open_visa) {
  const ScratchDir scratch("e2e-conf");
  const std::string conf = scratch.path() + "/visa.conf";
  std::ofstream(conf) << "[ASRL/dev/ttyUSB0::INSTR]\nbaud = 115200\nparity = evn\n";
  visa::useConfigurationFileForTests(conf);
  const test::Outcome run = runEntry(runFrame, {"benchfw", "ASRL/dev/ttyUSB0::INSTR"});
  visa::useConfigurationFileForTests("");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.err,
            kOpenVisa + "benchfw VISA: " + conf +
                ":3: line 3 sets parity to \"evn\"; it takes none, odd, even, mark, space\n" +
                kVisaError);
}

// 4000000 baud keeps the update within about 15 s; 115200, the speed a
// technician sets, takes about 7 minutes (BENCHFW_SLOW_TESTS runs it).
INSTANTIATE_TEST_SUITE_P(Baud, ConfiguredSpeed, ::testing::Values(4000000u, 115200u),
                         [](const ::testing::TestParamInfo<unsigned>& p) {
                           return "at" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace benchfw::test
