#pragma once

#include <string>

namespace vantrel::flags {
class Application;
}

namespace vantrel::exporter {

// Registers config (-c) with the default configuration file.
void RegisterFlags(flags::Application& app);

// The configuration file path; valid after parsing. Tests may set it.
std::string& ConfigFileFlag();

}  // namespace vantrel::exporter
