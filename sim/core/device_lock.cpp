/*
 * Keeps one owner pointer under a mutex; freeing it notifies a condition variable so that waiting
 * lock() calls check again.
 */
#include "sim/core/device_lock.h"

namespace benchfw::sim {

bool DeviceLock::lock(const void* owner, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The current owner passes at once; after a timeout, the check below decides.
  freed_.wait_for(lock, wait, [&] { return owner_ == nullptr || owner_ == owner; });
  if (owner_ != nullptr && owner_ != owner) return false;
  owner_ = owner;
  return true;
}

bool DeviceLock::unlock(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null owner never unlocks, even a free lock.
  if (owner_ != owner || owner == nullptr) return false;
  owner_ = nullptr;
  freed_.notify_all();
  return true;
}

bool DeviceLock::lockedByOther(const void* owner) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_ != nullptr && owner_ != owner;
}

void DeviceLock::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = nullptr;
  freed_.notify_all();
}

}  // namespace benchfw::sim
