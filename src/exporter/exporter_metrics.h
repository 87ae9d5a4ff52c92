#pragma once

// The daemon's own health beside the ipset families, behind the
// exporter_metrics key: the process collector and vantrel_build_info.

#include <string>

#include "src/exporter/registry.h"

namespace vantrel::exporter {

// Registers the process metrics and vantrel_build_info{version} (value 1) in
// registry.
void RegisterExporterMetrics(Registry& registry, std::string version);

// RegisterExporterMetrics on DefaultRegistry, once per process: there is one
// process to describe, however many times set-up runs.
void EnableExporterMetrics(std::string version);

}  // namespace vantrel::exporter
