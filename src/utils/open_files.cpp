/*
 * Reads and raises the process's limit on open descriptors, giving unlimited as the largest 64-bit
 * number so that callers can compare it like any other limit.
 */
#include "src/utils/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <limits>

namespace vantrel::utils {
namespace {

std::uint64_t limitValue(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

}  // namespace

std::expected<std::uint64_t, Error> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(SystemError("getrlimit", errno));
  if (limit.rlim_cur == limit.rlim_max) return limitValue(limit.rlim_cur);
  rlimit raised = limit;
  // An unprivileged process may raise its soft limit up to the hard one, but not beyond.
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::unexpected(SystemError("setrlimit", errno));
  return limitValue(raised.rlim_cur);
}

std::uint64_t OpenFileLimit() {
  rlimit limit{};
  // A limit that cannot be read counts as unlimited, so a budget checked against it is not
  // lowered.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::uint64_t>::max();
  return limitValue(limit.rlim_cur);
}

}  // namespace vantrel::utils
