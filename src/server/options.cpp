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

}  // namespace

std::chrono::nanoseconds& RateLimitIntervalFlag() {
  static std::chrono::nanoseconds value{0};
  return value;
}

std::int64_t& RateLimitSizeFlag() {
  static std::int64_t value = 0;
  return value;
}

bool& UseRatelimitFlag() {
  static bool value = false;
  return value;
}

void RegisterFlags(flags::Application& app) {
  app.Flag("rate_limit_interval", "rate limit interval").Default("1s").DurationVar(RateLimitIntervalFlag());
  app.Flag("rate_limit_size", "rate limit size").Default("100").Int64Var(RateLimitSizeFlag());
  app.Flag("use_ratelimit", "use rate limit").BoolVar(UseRatelimitFlag());
}

void RegisterOptions() {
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
  processArgs().assign(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

void ParseCommandLine() {
  RegisterOptions();
  flags::CommandLine().ParseOrExit(processArgs());
  config::CheckScrapeOptions();
}

}  // namespace vantrel::server
