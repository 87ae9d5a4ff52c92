#pragma once

// The exposition formats a scraper can ask for, and how each writes a family.

#include <string>

#include "lib/prom/metrics.pb.h"

namespace vantrel::prom {

using MetricFamily = io::prometheus::client::MetricFamily;

enum class Format {
  Text,            // text format 0.0.4
  ProtoDelimited,  // varint length, then the MetricFamily message
  ProtoText,       // protobuf text form, each family followed by a line end
  ProtoCompact,    // one-line protobuf text form, each followed by a line end
};

// Appends one family. A family without samples writes nothing.
void Encode(std::string& out, const MetricFamily& family, Format format);

// A sample value as the text format writes it: the shortest text that reads
// back to the same value, in %e form below 1e-4 and from 1e+06 on ("1e+06",
// "0.0001"); "+Inf", "-Inf", "NaN"; zero of either sign is "0".
std::string FormatFloat(double value);

// The one-line text form of one sample that error texts quote, e.g.
// label:{name:"set" value:"a"} gauge:{value:3}
std::string CompactText(const io::prometheus::client::Metric& metric);

}  // namespace vantrel::prom
