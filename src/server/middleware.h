#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "lib/http/handler.h"
#include "lib/http/server.h"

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

// Runs the middlewares in order on one request until one answers; true when
// one did, its answer in response.
bool RunMiddlewares(const std::vector<HandlerFunc>& middlewares, const http::Request& request,
                    http::Response& response);

// The middlewares as one gate of the HTTP server: they run on the serving
// thread before the request is queued for a worker, so they must not block
// (the rate limit only takes a token). An answer ends the request there.
// The list is read at each request and must outlive the server.
http::Gate MiddlewareGate(const std::vector<HandlerFunc>& middlewares);

}  // namespace vantrel::server
