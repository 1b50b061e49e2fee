// Sending a firmware image and restarting the instrument into an
// application.
#ifndef BENCHFW_LINK_DOWNLOAD_H
#define BENCHFW_LINK_DOWNLOAD_H

#include <cstdint>
#include <string>

#include "link/commands.h"
#include "link/queries.h"
#include "payload/image_digests.h"
#include "payload/image_sizes.h"
#include "visa.h"

namespace benchfw {

// One of the images the updater carries, described: what announces it,
// what sends it, its size and digest. The bytes themselves are reached only
// by the download (download.cpp), so a program that describes the images
// without sending them does not carry them.
struct FirmwareImage {
  const char* app;  // as the announcement names it
  const char* command;
  ViUInt32 size;
  std::int32_t errorTag;
  const char* sha256;  // 64 lower-case hexadecimal digits
};

inline constexpr FirmwareImage kSubAppFirmware{"sub", kCmdUpdateSub, kSubAppImageSize,
                                               kCheckTagSubImage, kSubAppImageSha256};
inline constexpr FirmwareImage kMainAppFirmware{"main", kCmdUpdateMain, kMainAppImageSize,
                                                kCheckTagMainImage, kMainAppImageSha256};

// The length of the program message that carries `image`: its command, one
// space, "#9", the nine digits of the count, the image and the line feed.
constexpr std::uint64_t downloadMessageBytes(const FirmwareImage& image) {
  return std::char_traits<char>::length(image.command) + 3 + 9 + image.size + 1;
}

// Each download sends its image as one definite-length block behind its
// command, waits for the instrument to answer "*OPC?" (the instrument's
// whole processing of the image, bounded by the I/O timeout) and checks the
// error queue. It writes "Update <app> app (<size> bytes) ..." before and
// "...Done" after.
void updateSubApp(ViSession session);
void updateMainApp(ViSession session);

// Each restart writes its command and nothing else: the instrument drops the
// session, so the caller closes it and waits before opening a new one.
void rebootMainApp(ViSession session);
void rebootSubApp(ViSession session);

}  // namespace benchfw

#endif
