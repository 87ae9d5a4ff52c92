#pragma once

// Descriptors, constant samples and the collector interface of the exposition
// layer: what a collector needs to hand samples to a registry.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vantrel::prom {

enum class ValueType { Counter, Gauge, Untyped };

// Immutable after NewDesc. Err holds the reason when the descriptor is invalid.
// Names follow the classic rules, so every name reads the same under each
// name escaping scheme a scraper may ask for.
struct Desc {
  std::string FqName;
  std::string Help;
  std::vector<std::string> VariableLabels;
  std::optional<vantrel::Error> Err;
};

// Never fails: an invalid name or label list is kept in Err, and every sample
// made from that descriptor is refused, at construction or at gather time.
std::shared_ptr<const Desc> NewDesc(std::string fqName, std::string help,
                                    std::vector<std::string> variableLabels);

// One finished sample. Err, when set, makes the registry reject it.
struct Sample {
  std::shared_ptr<const Desc> D;
  ValueType Type = ValueType::Untyped;
  double Value = 0;
  std::vector<std::string> LabelValues;
  std::optional<vantrel::Error> Err;
};

// Checks the label values against the descriptor (count, valid UTF-8).
std::expected<Sample, Error> NewConstMetric(std::shared_ptr<const Desc> desc, ValueType type,
                                            double value, std::vector<std::string> labelValues);

// The sink is a plain call on the gathering thread; it is only valid during
// the Collect call it was handed to.
using SampleSink = std::function<void(Sample)>;
using DescSink = std::function<void(std::shared_ptr<const Desc>)>;

// NewConstMetric's sample handed to sink. A sample it refuses is not sent,
// and its reason is returned for the caller to report or drop: not
// [[nodiscard]], since most callers' label values cannot be refused.
std::expected<void, Error> Emit(const SampleSink& sink, std::shared_ptr<const Desc> desc, ValueType type,
                                double value, std::vector<std::string> labelValues = {});

// What a gather knows of the request it answers, handed to every collector.
struct GatherContext {
  // When the request was read whole; empty when no request asked (a test, a
  // benchmark). A request may queue for a worker long after it: work shared
  // between requests goes by this time, not by when the gather began.
  std::optional<std::chrono::steady_clock::time_point> Received;
};

// Collect may run on several threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const DescSink& sink) = 0;
  virtual void Collect(const SampleSink& sink, const GatherContext& context) = 0;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (reserved for the server).
bool ValidLabelName(std::string_view name);

// Desc{fqName: "…", help: "…", constLabels: {}, variableLabels: {a,b}}
std::string DescString(const Desc& desc);

}  // namespace vantrel::prom
