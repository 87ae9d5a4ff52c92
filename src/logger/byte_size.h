#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "lib/base/error.h"

namespace vantrel::logger {

// Reads a byte-size text such as "10MB" (10,000,000), "10MiB" (10,485,760),
// "1.5 KB" or "1,024": a decimal number with optional fraction and commas,
// then a decimal (k, m, ... e, with or without b) or binary (ki ... ei, with
// or without b) unit in any case, blanks allowed around the unit.
//
// The result has to fit the rotator's signed size limit, so 2^63 bytes or
// more is refused as "too large: <text>" like anything beyond 64 bits.
// Pure: no I/O.
std::expected<std::uint64_t, Error> ParseByteSize(std::string_view text);

}  // namespace vantrel::logger
