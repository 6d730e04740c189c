// A file descriptor closed when its owner goes. Not thread-safe; move-only.
#pragma once

#include <unistd.h>

#include <utility>

namespace engine {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// pread/pwrite of exactly `length` bytes, retrying short transfers and EINTR. False on an
// error or (for reads) an early end of file; errno tells which error.
bool preadExact(int fd, void* out, size_t length, off_t offset);
bool pwriteExact(int fd, const void* data, size_t length, off_t offset);

}  // namespace engine
