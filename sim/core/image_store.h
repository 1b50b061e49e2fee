// The firmware images the instrument keeps, one per application, and the
// checks a download passes before it is stored. Not thread-safe by itself:
// the Instrument guards it with its own mutex.
#ifndef BENCHFW_SIM_CORE_IMAGE_STORE_H
#define BENCHFW_SIM_CORE_IMAGE_STORE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/app.h"
#include "sim/core/error_queue.h"

namespace benchfw::sim {

class DialogueLog;

class ImageStore {
 public:
  struct Settings {
    // Firmware versions before any download (major << 16 | minor << 8 |
    // patch, as in the image header); a stored placeholder image brings
    // its own.
    std::uint32_t mainVersion = 0;
    std::uint32_t subVersion = 0;
    // Store any bytes as an image instead of checking the placeholder header.
    bool acceptAnyImage = false;
    // Where each accepted image is written as main.bin / sub.bin; empty: not.
    std::string saveDir;
  };

  ImageStore(Settings settings, DialogueLog& log);

  // Stores `bytes` as the image of `app` while `running` runs, and saves it
  // when asked to. A refused image leaves everything as it was and comes
  // back as the error entry to queue: one for the running application
  // (-221: it rewrites the other one, never itself), or one that fails the
  // placeholder check (-222, with the reason). `client` names the sender
  // in the log.
  std::optional<ErrorEntry> store(App app, App running, const std::vector<std::uint8_t>& bytes,
                                  const std::string& client);

  std::uint32_t version(App app) const { return app == App::main ? mainVersion_ : subVersion_; }
  const std::optional<std::vector<std::uint8_t>>& image(App app) const {
    return app == App::main ? mainImage_ : subImage_;
  }

 private:
  void save(App app, const std::vector<std::uint8_t>& bytes);

  const Settings settings_;
  DialogueLog& log_;
  std::uint32_t mainVersion_;
  std::uint32_t subVersion_;
  std::optional<std::vector<std::uint8_t>> mainImage_;
  std::optional<std::vector<std::uint8_t>> subImage_;
};

}  // namespace benchfw::sim

#endif
