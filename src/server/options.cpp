/*
 * Turns the process arguments into the values the configuration is made from. The parser writes
 * through references into function-local statics, and ParseCommandLine copies them out once
 * parsing and the scrape check are done. SetProcessArgs has to run first: without it the kept list
 * is empty and gets parsed as such.
 */
#include "src/server/options.h"

#include <vector>

#include "lib/flags/application.h"
#include "src/config/flags.h"
#include "src/exporter/flags.h"

namespace vantrel::server {
namespace {

std::vector<std::string>& processArgs() {
  static std::vector<std::string> args;
  return args;
}

// Where the parser writes the rate-limit options.
RateLimitOptions& rateLimitValues() {
  static RateLimitOptions values;
  return values;
}

}  // namespace

RateLimitOptions RateLimitFlags() { return rateLimitValues(); }

void RegisterFlags(flags::Application& app) {
  RateLimitOptions& values = rateLimitValues();
  app.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(values.Interval);
  app.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(values.Size);
  app.Flag("use_ratelimit", "use rate limit").BoolVar(values.Use);
}

void RegisterOptions() {
  // The static's initializer runs once, even with concurrent callers, so a repeated call registers
  // no option twice.
  static const bool registered = [] {
    flags::Application& app = flags::CommandLine();
    config::RegisterFlags(app);
    exporter::RegisterFlags(app);
    RegisterFlags(app);
    return true;
  }();
  (void)registered;
}

void SetProcessArgs(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) flags::CommandLine().SetName(argv[0]);
  // Drops the program name: argc 3 keeps arguments 1 and 2, argc 0 keeps none.
  processArgs().assign(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

CommandLine ParseCommandLine() {
  RegisterOptions();
  flags::CommandLine().ParseOrExit(processArgs());
  config::CheckScrapeOptions();
  return {.ConfigFile = exporter::ConfigFileFlag(), .RateLimit = RateLimitFlags()};
}

}  // namespace vantrel::server
