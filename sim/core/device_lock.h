// The device lock that VXI-11 links take (device_lock, create_link with
// lockDevice). It is the instrument's, so it holds across connections and
// transports; a restart releases it. Thread-safe.
#ifndef BENCHFW_SIM_CORE_DEVICE_LOCK_H
#define BENCHFW_SIM_CORE_DEVICE_LOCK_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace benchfw::sim {

class DeviceLock {
 public:
  // `owner` identifies the link. lock() waits up to `wait` for another
  // owner to release it; false when it could not be had. unlock() is false
  // when `owner` did not hold it.
  bool lock(const void* owner, std::chrono::milliseconds wait);
  bool unlock(const void* owner);
  bool lockedByOther(const void* owner) const;
  // Frees the lock whoever holds it (a restart).
  void release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  const void* owner_ = nullptr;
};

}  // namespace benchfw::sim

#endif
