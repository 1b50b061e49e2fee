// A whole update over USB by a benchfw process that loads the stand-in for
// libusb-1.0 from LD_LIBRARY_PATH: our library's libusb code carries both
// images to the simulated instrument and finds it again after each of its
// restarts, when it leaves the bus and comes back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_stderr.h"
#include "payload/images.h"
#include "scratch_dir.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kResource = "USB0::0x1234::0x5678::SN000123::INSTR";

TEST(LibusbUpdate, WholeUpdateByABenchfwProcess) {
  ScratchDir dir("libusb-update");
  const std::string images = dir.path() + "/images";
  std::filesystem::create_directory(images);
  // The simulator's flags, for the stand-in inside the child.
  const std::string flags =
      "--restart-time 1 --save-images " + images + " --log " + dir.path() + "/sim.log";
  ASSERT_EQ(::setenv("BENCHFW_FAKE_LIBUSB_SIM", flags.c_str(), 1), 0);

  ChildProcess updater({USB_UPDATER_PATH, kResource}, dir.path() + "/benchfw.err",
                       dir.path() + "/benchfw.out");
  const std::optional<int> status = updater.wait(90s);
  if (!status) updater.stop();
  ::unsetenv("BENCHFW_FAKE_LIBUSB_SIM");

  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(dir.path() + "/benchfw.err"), Texts{kResource}.fullUpdate());
  EXPECT_EQ(readBytes(images + "/sub.bin"),
            std::vector<std::uint8_t>(subAppImage, subAppImage + kSubAppImageSize))
      << "the stored sub image differs from the embedded one";
  EXPECT_EQ(readBytes(images + "/main.bin"),
            std::vector<std::uint8_t>(mainAppImage, mainAppImage + kMainAppImageSize))
      << "the stored main image differs from the embedded one";
  const std::string log = readFile(dir.path() + "/sim.log");
  EXPECT_NE(log.find("restarting into sub"), std::string::npos) << log;
  EXPECT_NE(log.find("restarting into main"), std::string::npos) << log;
}

}  // namespace
}  // namespace benchfw::test
