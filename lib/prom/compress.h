#pragma once

// The two content encodings of the exposition handler, one-shot over a
// finished body.

#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantrel::prom {

// gzip format (RFC 1952) at zlib's default level.
std::expected<std::string, Error> Gzip(std::string_view data);

// Zstandard frame at level 1, the fastest standard level.
std::expected<std::string, Error> Zstd(std::string_view data);

}  // namespace vantrel::prom
