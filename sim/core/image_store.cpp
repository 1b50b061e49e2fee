/*
 * Accepts a downloaded firmware image for one application and keeps it in memory. The image is
 * refused when that application is the one running. Unless any bytes are accepted, it is also
 * refused when the header inspection reports a problem or names the other application. A refused
 * image changes no state and comes back as an error entry. An accepted image replaces the stored
 * copy and takes the header's version when one was read. It is logged and, when a save directory
 * is set, written to disk; a failed save is only reported and the in-memory image stays.
 */
#include "sim/core/image_store.h"

#include <cstdio>
#include <utility>

#include "sim/core/dialogue_log.h"
#include "wire/image_format.h"

namespace benchfw::sim {
namespace {

// Written beside the target and renamed, so that a reader never sees half
// an image.
bool writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary file sits in the same directory as the target, so the rename below replaces the
  // target in one step instead of copying.
  const std::string temp = path + ".part";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    // A short write or a failed close leaves a partial temporary file, which is removed so that
    // only complete images are ever renamed into place.
    std::remove(temp.c_str());
    return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

ImageStore::ImageStore(Settings settings, DialogueLog& log)
    : settings_(std::move(settings)),
      log_(log),
      mainVersion_(settings_.mainVersion),
      subVersion_(settings_.subVersion) {}

std::optional<ErrorEntry> ImageStore::store(App app, App running,
                                            const std::vector<std::uint8_t>& bytes,
                                            const std::string& client) {
  // This check comes before any inspection, so an image for the running application is refused as
  // a settings conflict even when its bytes are malformed.
  if (app == running) {
    return ErrorEntry{-221, std::string("Settings conflict;") + appName(app) + " image while the " +
                                appName(app) + " application runs"};
  }
  const wire::image::Inspection found = wire::image::inspect(bytes.data(), bytes.size());
  std::optional<std::uint32_t> version;
  if (!settings_.acceptAnyImage) {
    std::string problem = found.problem;
    const App imageApp = found.app == wire::image::App::main ? App::main : App::sub;
    // The application named in the header is compared only when the header is otherwise sound, so
    // a malformed header is reported by its own problem.
    if (problem.empty() && imageApp != app)
      problem = std::string("image of the ") + appName(imageApp) + " application";
    if (!problem.empty()) {
      log_.line(client, std::string("refused ") + appName(app) + " image: " + problem);
      return ErrorEntry{-222, "Data out of range;" + problem};
    }
    version = found.version;
  } else if (found.problem.empty()) {
    version = found.version;
  }
  (app == App::main ? mainImage_ : subImage_) = bytes;
  if (version) (app == App::main ? mainVersion_ : subVersion_) = *version;
  log_.line(client, std::string("stored ") + appName(app) + " image, " +
                        std::to_string(bytes.size()) + " bytes" +
                        (version ? ", version " + wire::image::versionText(*version) : ""));
  if (!settings_.saveDir.empty()) save(app, bytes);
  return std::nullopt;
}

void ImageStore::save(App app, const std::vector<std::uint8_t>& bytes) {
  const std::string path = settings_.saveDir + "/" + appName(app) + ".bin";
  if (writeFileAtomically(path, bytes)) return;
  log_.line("instrument", "cannot save the image to " + path);
  std::fprintf(stderr, "benchfw-sim: cannot save the image to %s\n", path.c_str());
}

}  // namespace benchfw::sim
