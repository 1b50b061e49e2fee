// The built benchfw updates benchfw-sim over its serial line, a
// pseudo-terminal (ASRL/dev/pts/N::INSTR): the line hangs up at each
// restart and keeps its path, so every phase opens it again. One ctest
// test per case (e2e.<case>, see CMakeLists.txt).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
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
    std::vector<std::string> all = {"--port", "0", "--serial", "--restart-time", "1",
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
  expectStored("sub", subAppImage, subAppImageSize);
  expectStored("main", mainAppImage, mainAppImageSize);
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
  expectStored("main", mainAppImage, mainAppImageSize);
}

}  // namespace
}  // namespace benchfw::test
