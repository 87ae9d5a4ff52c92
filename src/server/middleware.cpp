/*
 * Runs a list of middlewares on a request before the routes see it and stops at the first that
 * answers. MiddlewareGate hands that answer to the server, or nullopt to let the request go on.
 * Request carries the state between them: a middleware calls Fail, which sets answered, and
 * RunMiddlewares reads it after each one.
 */
#include "src/server/middleware.h"

#include <utility>

#include "src/logger/logger.h"
#include "src/server/options.h"
#include "src/server/server.h"

namespace vantrel::server {

void Request::Fail(int status) {
  // Set before the writer is tested, so the run stops even when there is nowhere to write.
  answered = true;
  if (ResponseWriter == nullptr) return;
  // A middleware sets Error before it fails a request; without one the
  // answer still goes out, with an empty body.
  http::Error(*ResponseWriter, Error ? std::string_view(Error->Message) : std::string_view(), status,
              http::ErrorForm::Html);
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
    // limiter stays null here, which Ratelimit's closure takes as no limit.
    logger::Errorf("ratelimit middleware init error: {}", made.error().Message);
  }
  return Ratelimit(std::move(limiter));
}

bool RunMiddlewares(const std::vector<HandlerFunc>& middlewares, const http::Request& request,
                    http::Response& response) {
  Request record;
  record.Request = &request;
  record.ResponseWriter = &response;
  record.handlers = &middlewares;
  for (const HandlerFunc& middleware : middlewares) {
    middleware(record);
    if (record.answered) return true;
  }
  return false;
}

http::Gate MiddlewareGate(const std::vector<HandlerFunc>& middlewares) {
  // Captures the list by reference, so middlewares appended later also run.
  return [&middlewares](const http::Request& request, http::GateDone done) {
    http::Response answer;
    if (RunMiddlewares(middlewares, request, answer)) return done(std::move(answer));
    done(std::nullopt);
  };
}

}  // namespace vantrel::server
