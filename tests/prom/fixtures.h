/*
 * Two collectors that replay data fixed at construction, so tests decide exactly what a gather
 * receives. Both describe nothing, and Collect leaves the stored data untouched, so repeated
 * gathers send the same samples again.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/prom/collector.h"

namespace vantrel::prom::testing {

// Emits ipset_count samples for fixed (set, value) pairs, in that order.
class SetCounts : public Collector {
 public:
  explicit SetCounts(std::vector<std::pair<std::string, double>> sets) : sets(std::move(sets)) {}
  void Describe(const DescSink&) override {}
  void Collect(const SampleSink& sink, const GatherContext&) override {
    for (const auto& [name, value] : sets) {
      auto sample = NewConstMetric(desc, ValueType::Gauge, value, {name});
      // A sample that NewConstMetric refuses is dropped in silence, so a set name that is not
      // UTF-8 shows up only as one sample fewer.
      if (sample) sink(std::move(*sample));
    }
  }

 private:
  std::shared_ptr<const Desc> desc =
      NewDesc("ipset_count", "Number of entries in the ipset.", {"set"});
  std::vector<std::pair<std::string, double>> sets;
};

// Emits hand-made samples as they are, checks skipped.
class RawSamples : public Collector {
 public:
  explicit RawSamples(std::vector<Sample> samples) : samples(std::move(samples)) {}
  void Describe(const DescSink&) override {}
  void Collect(const SampleSink& sink, const GatherContext&) override {
    for (const Sample& s : samples) sink(s);
  }

 private:
  std::vector<Sample> samples;
};

}  // namespace vantrel::prom::testing
