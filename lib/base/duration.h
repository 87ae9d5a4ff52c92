#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "lib/base/error.h"

namespace vantrel {

// Reads the duration text form: an optional sign, then numbers with optional
// fractions, each followed by one of ns, us (µs, μs), ms, s, m, h; "0" alone
// is zero. Pure: no I/O. Errors quote the rejected text.
std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

}  // namespace vantrel
