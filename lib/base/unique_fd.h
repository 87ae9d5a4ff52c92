#pragma once

#include <unistd.h>

#include <utility>

namespace vantrel {

// Owns one file descriptor: move-only, closed once in the destructor (never
// retried on EINTR: Linux releases the descriptor even then).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  int release() { return std::exchange(fd, -1); }
  // Closes now and reports close()'s result (0 or -1 with errno).
  int reset() {
    int rc = 0;
    if (fd >= 0) rc = ::close(std::exchange(fd, -1));
    return rc;
  }

 private:
  int fd = -1;
};

}  // namespace vantrel
