#include "src/server/middleware.h"

#include <utility>

#include "src/logger/logger.h"
#include "src/server/options.h"
#include "src/server/server.h"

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

std::optional<HandlerFunc> RateLimitMiddleware(const RateLimitOptions& options) {
  if (!options.Use) return std::nullopt;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  auto made = ratelimit::NewRateLimiter(options.Interval, options.Size);
  if (made) {
    limiter = std::move(*made);
  } else {
    logger::Errorf("ratelimit middleware init error: {}", made.error().Message);
  }
  return Ratelimit(std::move(limiter));
}

}  // namespace vantrel::server
