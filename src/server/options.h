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

// The rate-limit options as one record.
struct RateLimitOptions {
  bool Use = false;
  std::chrono::nanoseconds Interval{0};
  std::int64_t Size = 0;
  bool operator==(const RateLimitOptions&) const = default;
};

// The parsed rate-limit option values; valid after parsing.
RateLimitOptions RateLimitFlags();

// The option values the daemon's configuration is made from, as parsed.
// scrape_uri is read by the scrape-settings step alone, insecure by the
// option check.
struct CommandLine {
  std::string ConfigFile;  // the config option
  RateLimitOptions RateLimit;
  bool operator==(const CommandLine&) const = default;
};

// Process start: fills the process-wide option table with every option, in
// the order config, exporter, server. Idempotent.
void RegisterOptions();

// Keeps the process arguments for the command-line step of SetUp.
void SetProcessArgs(int argc, char** argv);

// Parses the kept arguments into the option values (ends the process on
// --help or an error), then runs the scrape-option check; the values the
// configuration is made from.
CommandLine ParseCommandLine();

}  // namespace vantrel::server
