/*
 * Keeps the configuration path in one function-local static, which parsing fills through the
 * reference that RegisterFlags hands over.
 */
#include "src/exporter/flags.h"

#include "lib/flags/application.h"
#include "src/exporter/config.h"

namespace vantrel::exporter {

std::string& ConfigFileFlag() {
  static std::string value;
  return value;
}

void RegisterFlags(flags::Application& app) {
  app.Flag("config", "Configuration file").Short('c').Default(kDefaultConfigFile).StringVar(ConfigFileFlag());
}

}  // namespace vantrel::exporter
