#include "lib/base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace vantrel {

std::expected<void, Error> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("write", errno));
    }
    // No progress on a non-empty write: retrying would spin forever.
    if (n == 0) return std::unexpected(SystemError("write", EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vantrel
