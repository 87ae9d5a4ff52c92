#pragma once

#include <string>

namespace vantrel::flags {
class Application;
}

namespace vantrel::config {

// Registers scrape_uri (-s) and insecure, in that order.
void RegisterFlags(flags::Application& app);

// Option values; valid after the command line was parsed. Tests may set them.
std::string& ScrapeUriFlag();
bool& InsecureFlag();

// The default scrape URI: what a rejected scrape_uri is replaced with.
inline constexpr std::string_view kDefaultScrapeUri = "";

// Runs right after parsing: validates scrape_uri (two warnings and the reset
// to the default when it is rejected) and warns when insecure is on.
void CheckScrapeOptions();

}  // namespace vantrel::config
