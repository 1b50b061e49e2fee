#include "io/file_descriptor.h"

#include <unistd.h>

namespace benchfw::visa {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset(int fd) {
  // close() is not retried after EINTR: on Linux the descriptor is gone
  // either way, and a retry could close a descriptor another thread got.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace benchfw::visa
