#pragma once

#include <chrono>
#include <string>

namespace vantrel::logger {

// The log section of the configuration file.
struct Config {
  std::string Level;              // level name, read by SetLevelByName
  std::string LogPath;            // the rotating log file
  std::string MaxSize;            // byte-size text, e.g. "10MB"
  std::chrono::nanoseconds MaxAge{0};
  bool operator==(const Config&) const = default;
};

}  // namespace vantrel::logger
