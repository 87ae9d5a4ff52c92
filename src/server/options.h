#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace vantrel::flags {
class Application;
}

namespace vantrel::server {

// Registers rate_limit_interval, rate_limit_size and use_ratelimit, in that order.
void RegisterFlags(flags::Application& app);

// Option values; valid after parsing. Tests may set them.
std::chrono::nanoseconds& RateLimitIntervalFlag();
std::int64_t& RateLimitSizeFlag();
bool& UseRatelimitFlag();

// Process start: fills the process-wide option table with every option, in
// the order config, exporter, server. Idempotent.
void RegisterOptions();

// Keeps the process arguments for the command-line step of SetUp.
void SetProcessArgs(int argc, char** argv);

// Parses the kept arguments into the option values (ends the process on
// --help or an error), then runs the scrape-option check.
void ParseCommandLine();

}  // namespace vantrel::server
