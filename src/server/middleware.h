#pragma once

#include <memory>
#include <optional>

#include "src/ratelimit/rate_limiter.h"
#include "src/server/options.h"
#include "src/server/server.h"

namespace vantrel::server {

// The rate-limit middleware: answers 429 "rate limited" when the limiter has
// no token. Without a limiter (its construction failed) it lets every
// request through.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

// The rate-limit middleware the options ask for: none when off. Options the
// limiter refuses are logged at error and give a middleware without a
// limiter, which lets everything through: they never fail the set-up.
std::optional<HandlerFunc> RateLimitMiddleware(const RateLimitOptions& options);

}  // namespace vantrel::server
