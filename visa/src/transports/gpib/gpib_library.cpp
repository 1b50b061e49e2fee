// The one place that loads the GPIB driver's library: dlopen by its
// soname, so the system's loader finds it where it installs libraries (and
// where LD_LIBRARY_PATH points); our configuration file names no library.
#include "transports/gpib/gpib_library.h"

#include <dlfcn.h>

#include <mutex>

namespace benchfw::visa::gpib {
namespace {

template <typename T>
bool lookUp(void* handle, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(handle, name));
  return *out != nullptr;
}

bool bind(void* handle, Api* api) {
  const bool calls = lookUp(handle, "ibdev", &api->ibdev) && lookUp(handle, "ibonl", &api->ibonl) &&
                     lookUp(handle, "ibwrt", &api->ibwrt) && lookUp(handle, "ibrd", &api->ibrd) &&
                     lookUp(handle, "ibrsp", &api->ibrsp) && lookUp(handle, "ibclr", &api->ibclr) &&
                     lookUp(handle, "ibtmo", &api->ibtmo) && lookUp(handle, "ibeot", &api->ibeot) &&
                     lookUp(handle, "ibeos", &api->ibeos);
  if (!calls) return false;
  // Only viFindRsrc's scan needs these: a library without them still opens.
  lookUp(handle, "ibask", &api->ibask);
  lookUp(handle, "ibln", &api->ibln);
  // The per-thread accessors come as a pair, or not at all.
  if (lookUp(handle, "ThreadIberr", &api->threadIberr) &&
      lookUp(handle, "ThreadIbcntl", &api->threadIbcntl)) {
    return true;
  }
  api->threadIberr = nullptr;
  api->threadIbcntl = nullptr;
  return lookUp(handle, "iberr", &api->iberr) && lookUp(handle, "ibcntl", &api->ibcntl);
}

}  // namespace

std::mutex& globalsMutex() {
  static std::mutex mutex;
  return mutex;
}

const Api* installedLibrary() {
  static std::mutex mutex;
  static Api api;
  static bool loaded = false;
  std::lock_guard lock(mutex);
  if (loaded) return &api;
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  Api found{};
  if (!bind(handle, &found)) {
    dlclose(handle);
    return nullptr;
  }
  api = found;
  loaded = true;
  return &api;
}

}  // namespace benchfw::visa::gpib
