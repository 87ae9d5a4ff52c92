/*
 * Reads a regular file into memory under a size bound and reports failures with a kind and, where
 * there is one, an errno. ReadRegularFile opens first and then checks the type and size of the
 * open descriptor, so a path swapped in between cannot change what was checked. The size is tested
 * once from fstat and again for each chunk read, since the file may grow.
 */
#include "lib/base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "lib/base/never_destroyed.h"
#include "lib/base/unique_fd.h"

namespace vantrel {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Uses the largest unit that divides the bound evenly: 4096 gives "4 KiB", 1536 stays "1536
// bytes".
std::string boundText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

Error tooLarge(const std::string& path, std::size_t maxBytes) {
  return Error{fmt::format("read {}: file is larger than {}", path, boundText(maxBytes)), EFBIG,
               ReadFileErrc::TooLarge};
}

// Adds the kind to an error from SystemError, leaving its text and errno alone.
Error failed(Error err, ReadFileErrc kind) {
  err.Code = kind;
  return err;
}

}  // namespace

std::error_code make_error_code(ReadFileErrc kind) {
  // The order must follow ReadFileErrc, whose values index these texts from 1.
  static constexpr std::string_view kTexts[] = {"could not open", "not a regular file", "too large", "read failed"};
  static NeverDestroyed<KindCategory> category("vantrel.read_file", kTexts);
  return {static_cast<int>(kind), *category};
}

std::expected<std::string, Error> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (!fd) return std::unexpected(failed(SystemError("open " + path, errno), ReadFileErrc::OpenFailed));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(failed(SystemError("read " + path, errno), ReadFileErrc::ReadFailed));
  }
  if (S_ISDIR(st.st_mode)) {
    // fstat succeeded, so there is no errno to report; EISDIR is supplied to get the system's
    // usual text.
    return std::unexpected(failed(SystemError("read " + path, EISDIR), ReadFileErrc::NotRegular));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error{fmt::format("read {}: not a regular file", path), 0, ReadFileErrc::NotRegular});
  }
  // Refuses before reserve, so an oversized file costs no allocation.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return std::unexpected(tooLarge(path, maxBytes));

  // Sized by fstat, yet read to the end: the file may grow or shrink meanwhile.
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[kChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed(SystemError("read " + path, errno), ReadFileErrc::ReadFailed));
    }
    if (n == 0) return data;
    // data never exceeds maxBytes, so the subtraction cannot wrap. With a bound of 10 and 8 bytes
    // held, a read of 2 fits and a read of 3 is refused.
    if (static_cast<std::size_t>(n) > maxBytes - data.size()) return std::unexpected(tooLarge(path, maxBytes));
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vantrel
