#include "src/server/middleware.h"

#include <utility>

#include "src/logger/logger.h"
#include "src/server/options.h"

namespace vantrel::server {

void Request::Fail(int status) {
  answered = true;
  if (ResponseWriter == nullptr) return;
  ResponseWriter->Set("Content-Type", "text/html");
  ResponseWriter->Status = status;
  // A middleware sets Error before it fails a request; without one the
  // answer still goes out, with an empty body.
  ResponseWriter->Body = Error ? Error->Message : std::string();
}

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& request) {
    if (!limiter) return;
    if (auto taken = limiter->Get(); !taken) {
      request.Error = taken.error();
      request.Fail(429);
    }
  };
}

void Server::setupRateLimit() {
  if (!UseRatelimitFlag()) return;
  // The middleware holds the limiter, and handlers lives as long as the
  // Server, so the limiter and its refill thread last until the process ends.
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  auto made = ratelimit::NewRateLimiter(RateLimitIntervalFlag(), RateLimitSizeFlag());
  if (made) {
    limiter = std::move(*made);
  } else {
    // Never fails the set-up: the middleware then lets everything through.
    logger::Errorf("ratelimit middleware init error: {}", made.error().Message);
  }
  Use(Ratelimit(std::move(limiter)));
}

}  // namespace vantrel::server
