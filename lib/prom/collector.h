#pragma once

// Descriptors, constant samples and the collector interface of the exposition
// layer: what a collector needs to hand samples to a registry.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vantrel::prom {

enum class ValueType { Counter, Gauge, Untyped };

// Immutable after NewDesc. Err holds the reason when the descriptor is invalid.
struct Desc {
  std::string FqName;
  std::string Help;
  std::vector<std::string> VariableLabels;
  std::optional<vantrel::Error> Err;
};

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

using SampleSink = std::function<void(Sample)>;
using DescSink = std::function<void(std::shared_ptr<const Desc>)>;

// Collect may run on several threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const DescSink& sink) = 0;
  virtual void Collect(const SampleSink& sink) = 0;
};

}  // namespace vantrel::prom
