#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <type_traits>

#include "lib/base/error.h"

namespace vantrel {

// The kinds of ReadRegularFile's failures (Error::Code).
enum class ReadFileErrc {
  OpenFailed = 1,  // the path could not be opened: missing, no access, a socket
  NotRegular,      // opened, but a directory, a FIFO or a device
  TooLarge,        // more than the bound
  ReadFailed,      // fstat or read failed
};
std::error_code make_error_code(ReadFileErrc kind);

}  // namespace vantrel

template <>
struct std::is_error_code_enum<vantrel::ReadFileErrc> : std::true_type {};

namespace vantrel {

// The whole content of the regular file at path, at most maxBytes of it.
// Opened without blocking and without becoming a controlling terminal, so a
// FIFO or a device named by mistake is refused at once instead of hanging or
// streaming forever; what the open descriptor is, not what the path was
// before, decides. Errors keep the errno where the system gave one, and
// carry their kind:
//   OpenFailed  "open <path>: <system text>"
//   NotRegular  "read <path>: is a directory" and "read <path>: not a regular file"
//   TooLarge    "read <path>: file is larger than <bound>"  (the bound as "16 MiB", "4 KiB", "10 bytes")
//   ReadFailed  "read <path>: <system text>"
[[nodiscard]] std::expected<std::string, Error> ReadRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace vantrel
