#pragma once

#include <expected>
#include <string_view>

#include "lib/base/error.h"

namespace vantrel {

// Writes all of data to fd, resuming after short writes and EINTR. The error
// is "write: <system text>" with the errno kept.
[[nodiscard]] std::expected<void, Error> WriteAll(int fd, std::string_view data);

}  // namespace vantrel
