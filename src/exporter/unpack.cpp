#include "src/exporter/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "lib/yaml/decode.h"
#include "src/exporter/config_schema.h"
#include "src/exporter/flags.h"
#include "src/logger/logger.h"

namespace vantrel::exporter {
namespace {

Error tooLarge(const std::string& path) {
  return Error{fmt::format("read {}: file is larger than {} MiB", path, kMaxConfigFileSize >> 20),
               EFBIG};
}

// One read(), retried on EINTR only.
std::expected<std::size_t, Error> readSome(int fd, const std::string& path, char* buf,
                                           std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(SystemError("read " + path, errno));
  }
}

}  // namespace

std::expected<std::string, Error> ReadConfigFile(const std::string& path) {
  // Without blocking: opening a FIFO with no writer would wait for ever.
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!fd) return std::unexpected(SystemError("open " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SystemError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(SystemError("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error{fmt::format("read {}: not a regular file", path), EINVAL});
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = readSome(fd.get(), path, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return data;
    if (data.size() + *n > kMaxConfigFileSize) return std::unexpected(tooLarge(path));
    data.append(buf, *n);
  }
}

std::expected<void, vantrel::Error> Unpack(config::Settings& target) {
  return Unpack(ConfigFileFlag(), target);
}

std::expected<void, vantrel::Error> Unpack(const std::string& path, config::Settings& target) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    logger::Errorf("{} file not found", path);
    return {};
  }
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) {
    Error err = SystemError("open " + path, errno);
    logger::Errorf("Failed to open config file: {}", err.Message);
    return std::unexpected(err);
  }

  std::size_t total = 0;
  yaml::Reader reader = [&](std::span<char> buf) -> std::expected<std::size_t, Error> {
    auto n = readSome(fd.get(), path, buf.data(), buf.size());
    if (!n) return n;
    total += *n;
    if (total > kMaxConfigFileSize) return std::unexpected(tooLarge(path));
    return n;
  };
  config::Settings decoded = target;
  auto decodedOk = yaml::DecodeStream(reader, SettingsFields(), decoded);
  fd.reset();
  if (!decodedOk) return decodedOk;
  target = std::move(decoded);
  return {};
}

}  // namespace vantrel::exporter
