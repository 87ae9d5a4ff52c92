#pragma once

// The daemon's own health beside the ipset families, behind the
// exporter_metrics key: the process collector and vantrel_build_info.

#include <expected>
#include <string>

#include "lib/base/error.h"

namespace vantrel::prom {
class Registry;
}

namespace vantrel::exporter {

// Registers the process metrics and vantrel_build_info{version} (value 1) in
// registry. Refused only by a registry that already holds the process
// metrics: once per registry.
[[nodiscard]] std::expected<void, Error> RegisterExporterMetrics(prom::Registry& registry, std::string version);

}  // namespace vantrel::exporter
