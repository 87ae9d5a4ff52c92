#pragma once

#include <string>

namespace vantrel::config {

// Scrape settings: read from the configuration file and the command line;
// nothing acts on them yet.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
  bool operator==(const Settings&) const = default;
};

}  // namespace vantrel::config
