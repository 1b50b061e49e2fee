/*
 * Checks the firmware images embedded in the build against the files it was given, and drives
 * updateSubApp, updateMainApp, rebootMainApp and rebootSubApp against the scripted VISA double.
 * Each test loads a Script with the calls it expects, runs the function under capture, and
 * compares the status it threw, what it wrote to stderr, and the messages and calls the script
 * recorded. The kImages table holds, for each image, what the tests expect to see: the block
 * header, the announcement and the tag of its error check. Every download test then loops over
 * both rows with the same cases.
 */
#include "link/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "dialogue.h"
#include "payload/images.h"

namespace benchfw {
namespace {

using namespace testing;

constexpr ViSession kVi = 8;

std::string fileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One row per image: the update function under test, the embedded block and its size, the file the
// build embedded, and the header, announcement and error-check tag that the update is expected to
// produce.
struct Image {
  const char* name;
  void (*update)(ViSession);
  const unsigned char* bytes;
  ViUInt32 size;
  const char* file;
  std::string header;
  std::string announcement;
  int tag;
};

// The header ends in "#9" and the image size zero-padded to nine digits. For example, a size of
// 1234 gives "#9000001234".
const Image kImages[] = {
    {"sub", updateSubApp, subAppImage, kSubAppImageSize, BENCHFW_SUB_IMAGE_FILE,
     ":DIAG:HW:HOST:FW:UPD:SUB #9" + std::string(9 - std::to_string(kSubAppImageSize).size(), '0') +
         std::to_string(kSubAppImageSize),
     "Update sub app (" + std::to_string(kSubAppImageSize) + " bytes) ...", 131},
    {"main", updateMainApp, mainAppImage, kMainAppImageSize, BENCHFW_MAIN_IMAGE_FILE,
     ":DIAG:HW:HOST:FW:UPD:MAIN #9" +
         std::string(9 - std::to_string(kMainAppImageSize).size(), '0') +
         std::to_string(kMainAppImageSize),
     "Update main app (" + std::to_string(kMainAppImageSize) + " bytes) ...", 148},
};

// The file is read at test time. The size ASSERT stops the loop before the byte comparison, so the
// comparison never reads past a block shorter than the file.
TEST(Images, EmbeddedBlocksAreTheFilesTheBuildWasGiven) {
  for (const Image& img : kImages) {
    const std::string file = fileBytes(img.file);
    ASSERT_EQ(file.size(), img.size) << img.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.bytes), img.size), file) << img.name;
  }
}

// Runs only with placeholder images. The last 1000 bytes of each must hold a NUL and a line feed,
// so the whole-block comparison below covers bytes that text handling would stop at. The test
// assumes each image is at least 1000 bytes long.
TEST(Images, PlaceholdersHaveBinaryBytesThroughout) {
  if (std::string(BENCHFW_MAIN_IMAGE_FILE).find("_placeholder.bin") == std::string::npos)
    GTEST_SKIP() << "built with real images";
  for (const Image& img : kImages) {
    const std::string tail(reinterpret_cast<const char*>(img.bytes) + img.size - 1000, 1000);
    EXPECT_NE(tail.find('\0'), std::string::npos);
    EXPECT_NE(tail.find('\n'), std::string::npos);
  }
}

// The reported count of 17 and the nonsense "*OPC?" reply both still pass. A step fails only by
// its status, and any reply to "*OPC?" is accepted.
TEST(Download, SendsHeaderImageAndOpcAsTwoMessages) {
  for (const Image& img : kImages) {
    Script script;
    Step oddCount = call(Op::bufWrite);
    oddCount.reportedCount = 17;  // the status alone decides
    Step oddReply = replies("anything at all\n");
    script.expect({call(Op::printf), oddCount, call(Op::printf), oddReply});
    script.expect(errorCheck());
    const Outcome o = capture([&] { img.update(kVi); });
    EXPECT_EQ(o.thrown, VI_SUCCESS);
    EXPECT_EQ(o.err, img.announcement + "...Done\n");

    ASSERT_EQ(script.messages().size(), 3u);
    const std::string& block = script.messages()[0].bytes;
    // The first message is the header, the image and one trailing line feed. Its length is
    // therefore the header size plus the image size plus 1.
    ASSERT_EQ(block.size(), img.header.size() + img.size + 1);
    EXPECT_EQ(block.substr(0, img.header.size()), img.header);
    EXPECT_TRUE(block.compare(img.header.size(), img.size, reinterpret_cast<const char*>(img.bytes),
                              img.size) == 0);
    EXPECT_EQ(block.back(), '\n');
    EXPECT_EQ(script.messages()[1].bytes, "*OPC?\n");
    EXPECT_EQ(script.messages()[2].bytes, ":SYST:ERR?\n");
    EXPECT_EQ(script.unterminated(kVi), "");

    // One viBufWrite, straight from the embedded block, whole.
    const Call& write = script.calls()[1];
    EXPECT_EQ(write.op, Op::bufWrite);
    EXPECT_EQ(write.data, img.bytes);
    EXPECT_EQ(write.count, img.size);
  }
}

// A failing step ends the update with its status as thrown, including the VI_SUCCESS_MAX_CNT
// warning on the reply read. The announcement is printed, but "...Done" is not. Only an instrument
// error entry adds a report, and it is thrown as VI_ERROR_SYSTEM_ERROR.
TEST(Download, FailureAtEachStepLeavesTheLineOpen) {
  const std::string entry = "-222,\"Data out of range\"\n";
  struct Case {
    const char* step;
    std::vector<Step> steps;
    ViStatus thrown;
    bool reported;  // the instrument's error entry, tagged with the image's check
  } cases[] = {
      {"header", {fails(Op::printf, VI_ERROR_CONN_LOST)}, VI_ERROR_CONN_LOST, false},
      {"image", {call(Op::printf), fails(Op::bufWrite, VI_ERROR_TMO)}, VI_ERROR_TMO, false},
      {"trailer",
       {call(Op::printf), call(Op::bufWrite), fails(Op::printf, VI_ERROR_IO)},
       VI_ERROR_IO,
       false},
      {"opc reply",
       {call(Op::printf), call(Op::bufWrite), call(Op::printf), fails(Op::scanf, VI_ERROR_TMO)},
       VI_ERROR_TMO,
       false},
      {"opc reply warning",
       {call(Op::printf), call(Op::bufWrite), call(Op::printf),
        fails(Op::scanf, VI_SUCCESS_MAX_CNT)},
       VI_SUCCESS_MAX_CNT,
       false},
      {"instrument error",
       std::vector<Step>{call(Op::printf), call(Op::bufWrite), call(Op::printf), replies("1\n")} +
           errorCheck(entry),
       VI_ERROR_SYSTEM_ERROR, true},
  };
  for (const Image& img : kImages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(img.name) + " image, " + c.step);
      Script script;
      script.expect(c.steps);
      const Outcome o = capture([&] { img.update(kVi); });
      EXPECT_EQ(o.thrown, c.thrown);
      // The entry already ends in a line feed, so the report ends with a blank line. For tag 131
      // it reads "(131) err=-222,\"Data out of range\"\n\n".
      const std::string report = "(" + std::to_string(img.tag) + ") err=" + entry + "\n";
      EXPECT_EQ(o.err, img.announcement + (c.reported ? report : ""));
    }
  }
}

// Each reboot is a single printf of its command with a line feed. No reply is read, and nothing is
// written to stderr.
TEST(Restart, SendsItsCommandAndALineFeedAndReadsNothing) {
  struct Case {
    void (*restart)(ViSession);
    std::string message;
  } cases[] = {{rebootMainApp, ":DIAG:HW:HOST:REB:MAIN\n"},
               {rebootSubApp, ":DIAG:HW:HOST:REB:SUB\n"}};
  for (const Case& c : cases) {
    Script script;
    script.expect(restart());
    const Outcome o = capture([&] { c.restart(kVi); });
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(script.messages().size(), 1u);
    EXPECT_EQ(script.messages()[0].bytes, c.message);
    EXPECT_EQ(script.calls().size(), 1u);
  }
  // A failing send is thrown as it came.
  Script script;
  script.expect(fails(Op::printf, VI_ERROR_CONN_LOST));
  EXPECT_EQ(capture([] { rebootSubApp(kVi); }).thrown, VI_ERROR_CONN_LOST);
}

}  // namespace
}  // namespace benchfw
