#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "lib/base/error.h"

namespace vantrel {

// The whole content of the regular file at path, at most maxBytes of it.
// Opened without blocking and without becoming a controlling terminal, so a
// FIFO or a device named by mistake is refused at once instead of hanging or
// streaming forever; what the open descriptor is, not what the path was
// before, decides. Errors keep the errno where the system gave one:
//   "open <path>: <system text>"       the file could not be opened
//   "read <path>: is a directory"      and "read <path>: not a regular file"
//   "read <path>: file is larger than <bound>"  (the bound as "16 MiB", "4 KiB", "10 bytes")
//   "read <path>: <system text>"       fstat or read failed
// Only a failure of open itself starts with "open ".
[[nodiscard]] std::expected<std::string, Error> ReadRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace vantrel
