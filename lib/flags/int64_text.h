#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "lib/base/error.h"

namespace vantrel::flags {

// Reads a signed 64-bit integer: optional sign, then decimal digits, or 0x
// (hex), 0o or a leading 0 (octal), 0b (binary) with digits; underscores only
// between digits (or right after a prefix). Errors quote the text.
std::expected<std::int64_t, Error> ParseInt64(std::string_view text);

}  // namespace vantrel::flags
