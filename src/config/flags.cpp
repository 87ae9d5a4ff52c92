/*
 * Holds the two command-line options in function-local statics, so registration, the check after
 * parsing and outside callers all work on the same values through references.
 */
#include "src/config/flags.h"

#include "lib/flags/application.h"
#include "src/logger/logger.h"
#include "src/utils/validate_uri.h"

namespace vantrel::config {

std::string& ScrapeUriFlag() {
  static std::string value;
  return value;
}

bool& InsecureFlag() {
  static bool value = false;
  return value;
}

void RegisterFlags(flags::Application& app) {
  app.Flag("scrape_uri", "Scrape URI").Short('s').StringVar(ScrapeUriFlag());
  app.Flag("insecure", "Ignore server certificate if using https, Default: false.")
      .BoolVar(InsecureFlag());
}

void CheckScrapeOptions() {
  // A reference, so the reset below changes the option itself and later readers get the default;
  // an empty value skips validation.
  std::string& uri = ScrapeUriFlag();
  if (!uri.empty()) {
    if (auto valid = utils::ValidateURI(uri); !valid) {
      logger::Warnf("Invalid scrape uri: {}", valid.error().Message);
      logger::Warnf("Use default scrape uri: {}", kDefaultScrapeUri);
      uri = kDefaultScrapeUri;
    }
  }
  if (InsecureFlag()) {
    logger::Warnf("Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace vantrel::config
