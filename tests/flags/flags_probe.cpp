// Parses its command line as the daemon does and prints the option values,
// so tests can see the real exit status and standard error.
#include <cstdio>

#include <fmt/format.h>

#include "src/config/flags.h"
#include "src/exporter/flags.h"
#include "src/logger/logger.h"
#include "src/server/options.h"

using namespace vantrel;

int main(int argc, char** argv) {
  logger::InitDefaultLog();
  server::RegisterOptions();
  server::SetProcessArgs(argc, argv);
  server::ParseCommandLine();
  fmt::print("scrape_uri={} insecure={} config={} interval={}ns size={} use_ratelimit={}\n",
             config::ScrapeUriFlag(), config::InsecureFlag(), exporter::ConfigFileFlag(),
             server::RateLimitFlags().Interval.count(), server::RateLimitFlags().Size,
             server::RateLimitFlags().Use);
  return 0;
}
