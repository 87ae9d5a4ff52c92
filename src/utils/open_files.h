#pragma once

#include <cstdint>
#include <expected>

#include "lib/base/error.h"

namespace vantrel::utils {

// Raises the open-file soft limit to the hard limit, as common runtimes do:
// every connection costs a descriptor, and the soft default (1024) is far
// below what the hard limit allows. Returns the soft limit now in force
// (UINT64_MAX when unlimited).
[[nodiscard]] std::expected<std::uint64_t, Error> RaiseOpenFileLimit();

// The open-file soft limit in force; UINT64_MAX when unlimited.
std::uint64_t OpenFileLimit();

}  // namespace vantrel::utils
