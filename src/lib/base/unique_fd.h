// Ownership of a file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace ferni::lib {

// Owns a file descriptor (or none: -1) and closes it when it goes out of
// scope, unless released first.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and gives close's result.
  int close() { return ::close(release()); }

 private:
  int fd_ = -1;
};

}  // namespace ferni::lib
