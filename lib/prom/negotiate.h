#pragma once

// Content negotiation for the exposition handler: which format the Accept
// header picks and which compression Accept-Encoding picks. Pure functions:
// any header text, however malformed, yields an answer.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/prom/encode.h"

namespace vantrel::prom {

struct FormatChoice {
  Format Kind = Format::Text;
  std::string Escaping = "underscores";  // name escaping scheme

  // e.g. "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
  std::string ContentType() const;
};

// No header, or nothing usable in it: the text format. OpenMetrics is never
// chosen.
FormatChoice NegotiateFormat(std::optional<std::string_view> accept);

enum class Encoding { Identity, Gzip, Zstd };

// "identity", "gzip" or "zstd".
std::string_view EncodingName(Encoding encoding);

// Every Accept-Encoding line of the request, in order. Ties go to the earlier
// offer (identity, gzip, zstd); "*" is identity; a best quality of 0 means
// nothing compressed is acceptable, so the body goes out uncompressed.
Encoding NegotiateEncoding(std::span<const std::string_view> acceptEncoding);

}  // namespace vantrel::prom
