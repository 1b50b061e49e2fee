// Owns one file descriptor and closes it when it goes out of scope, so no
// early return can leak it.
#ifndef BENCHFW_VISA_FILE_DESCRIPTOR_H
#define BENCHFW_VISA_FILE_DESCRIPTOR_H

namespace benchfw::visa {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace benchfw::visa

#endif
