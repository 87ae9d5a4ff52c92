#pragma once

#include <memory>

#include "src/ratelimit/rate_limiter.h"
#include "src/server/server.h"

namespace vantrel::server {

// The rate-limit middleware: answers 429 "rate limited" when the limiter has
// no token. Without a limiter (its construction failed) it lets every
// request through.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace vantrel::server
