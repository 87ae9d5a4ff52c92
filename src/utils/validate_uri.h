#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantrel::utils {

// Accepts text that is an HTTP request target (an absolute URI, or a path
// beginning with "/") with scheme http or https in any letter case. Only what
// parsing a request target refuses is refused: control characters, a missing
// scheme, a malformed host, userinfo or percent-escape, a port that is not a
// number. Blanks, other punctuation and non-ASCII bytes in the path and query
// pass, as a request line carries them. Otherwise
// the error is "invalid URI format: parse \"<text>\": <reason>" or
// "unsupported scheme: <scheme in lower case>". The text quoted in an error
// has its password masked, since the message goes to the log.
[[nodiscard]] std::expected<void, vantrel::Error> ValidateURI(std::string_view text);

// The text with any password in its user part replaced by "xxxxx"
// (http://user:xxxxx@host/), for log lines. Other texts come back unchanged.
std::string RedactURI(std::string_view text);

}  // namespace vantrel::utils
