#include "lib/prom/registry.h"

#include <algorithm>
#include <exception>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::prom {
namespace {

namespace pb = io::prometheus::client;

void appendKeyPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// What two descriptors of one name must agree on.
std::string dims(const Desc& desc) {
  std::vector<std::string> labels = desc.VariableLabels;
  std::sort(labels.begin(), labels.end());
  std::string out;
  appendKeyPart(out, desc.Help);
  for (const std::string& l : labels) appendKeyPart(out, l);
  return out;
}

pb::MetricType metricType(ValueType type) {
  switch (type) {
    case ValueType::Counter: return pb::COUNTER;
    case ValueType::Gauge: return pb::GAUGE;
    case ValueType::Untyped: break;
  }
  return pb::UNTYPED;
}

std::string_view kindName(pb::MetricType type) {
  switch (type) {
    case pb::COUNTER: return "a Counter";
    case pb::GAUGE: return "a Gauge";
    default: return "Untyped";
  }
}

bool hasKind(const pb::Metric& m, pb::MetricType type) {
  switch (type) {
    case pb::COUNTER: return m.has_counter();
    case pb::GAUGE: return m.has_gauge();
    case pb::UNTYPED: return m.has_untyped();
    default: return false;
  }
}

bool metricLess(const pb::Metric* a, const pb::Metric* b) {
  if (a->label_size() != b->label_size()) return a->label_size() < b->label_size();
  for (int i = 0; i < a->label_size(); ++i) {
    const std::string& va = a->label(i).value();
    const std::string& vb = b->label(i).value();
    if (va != vb) return va < vb;
  }
  return false;
}

// The name and label pairs that make two samples of one family the same.
bool sameLabels(const pb::Metric& a, const pb::Metric& b) {
  if (a.label_size() != b.label_size()) return false;
  for (int i = 0; i < a.label_size(); ++i) {
    if (a.label(i).name() != b.label(i).name() || a.label(i).value() != b.label(i).value()) return false;
  }
  return true;
}

// The state of one gather: families filed so far and what was rejected.
// Samples are numbered as they come, so that the errors found only once all
// are in (a sample collected twice) still read in the order of collection.
class Gathering {
 public:
  void File(Sample sample) {
    const std::uint32_t seq = next++;
    if (fast(sample, seq)) return;
    if (auto filed = file(std::move(sample), seq); !filed) errors.push_back({seq, std::move(filed.error())});
  }

  void Fail(Error err) { errors.push_back({next++, std::move(err)}); }

  GatherResult Finish() {
    GatherResult result;
    result.Families.reserve(families.size());
    for (std::size_t f = 0; f < families.size(); ++f) {
      MetricFamily& family = families[f];
      if (family.metric_size() == 0) continue;
      sortAndDeduplicate(family, seqs[f]);
      result.Families.push_back(std::move(family));
    }
    std::stable_sort(result.Families.begin(), result.Families.end(),
                     [](const MetricFamily& a, const MetricFamily& b) { return a.name() < b.name(); });
    std::stable_sort(errors.begin(), errors.end(),
                     [](const Rejected& a, const Rejected& b) { return a.seq < b.seq; });
    if (errors.size() == 1) {
      result.Err = std::move(errors.front().err);
    } else if (!errors.empty()) {
      std::string text = fmt::format("{} error(s) occurred:", errors.size());
      for (const Rejected& e : errors) {
        text += "\n* ";
        text += e.err.Message;
      }
      result.Err = Error{std::move(text)};
    }
    return result;
  }

 private:
  struct Rejected {
    std::uint32_t seq;
    Error err;
  };

  // The descriptor of the last sample filed through file(), with what its
  // checks found: the next sample of that descriptor and type needs only
  // its values checked.
  struct Known {
    std::shared_ptr<const Desc> desc;  // held, so that its address is not reused
    ValueType type = ValueType::Untyped;
    std::size_t family = 0;
    std::vector<std::size_t> order;  // label indexes sorted by name
  };

  static std::vector<std::size_t> labelOrder(const Desc& desc) {
    std::vector<std::size_t> order(desc.VariableLabels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return desc.VariableLabels[a] < desc.VariableLabels[b];
    });
    return order;
  }

  // Files a sample of the known descriptor and type whose values are valid
  // UTF-8, with the same outcome as file(); false for any other sample.
  bool fast(Sample& sample, std::uint32_t seq) {
    if (!known.desc || sample.D != known.desc || sample.Type != known.type || sample.Err) return false;
    if (sample.LabelValues.size() != known.order.size()) return false;
    for (const std::string& v : sample.LabelValues) {
      if (!ValidUtf8(v)) return false;
    }
    const Desc& desc = *known.desc;
    pb::Metric* metric = families[known.family].add_metric();
    for (std::size_t i : known.order) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(desc.VariableLabels[i]);
      pair->set_value(std::move(sample.LabelValues[i]));
    }
    setValue(*metric, metricType(sample.Type), sample.Value);
    seqs[known.family].push_back(seq);
    return true;
  }

  static void setValue(pb::Metric& metric, pb::MetricType type, double value) {
    switch (type) {
      case pb::COUNTER: metric.mutable_counter()->set_value(value); break;
      case pb::GAUGE: metric.mutable_gauge()->set_value(value); break;
      default: metric.mutable_untyped()->set_value(value); break;
    }
  }

  // Sorts a family's samples by label values, keeping the order of
  // collection among equals, and rejects each sample whose name and label
  // pairs an earlier one had. seq holds each sample's number, in filing order.
  void sortAndDeduplicate(MetricFamily& family, const std::vector<std::uint32_t>& seq) {
    struct Entry {
      pb::Metric* metric;
      std::uint32_t seq;
    };
    auto* metrics = family.mutable_metric();
    std::vector<Entry> entries;
    entries.reserve(metrics->size());
    std::size_t n = 0;
    for (auto it = metrics->pointer_begin(); it != metrics->pointer_end(); ++it) entries.push_back({*it, seq[n++]});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return metricLess(a.metric, b.metric); });
    // Equal label values lie side by side now; only within such a run can
    // two samples carry the same pairs.
    std::vector<Entry> kept;
    std::vector<Entry> dropped;
    kept.reserve(entries.size());
    for (std::size_t run = 0; run < entries.size();) {
      std::size_t end = run + 1;
      while (end < entries.size() && !metricLess(entries[run].metric, entries[end].metric)) ++end;
      const std::size_t first = kept.size();
      for (std::size_t i = run; i < end; ++i) {
        bool repeated = false;
        for (std::size_t k = first; k < kept.size() && !repeated; ++k) {
          repeated = sameLabels(*kept[k].metric, *entries[i].metric);
        }
        (repeated ? dropped : kept).push_back(entries[i]);
      }
      run = end;
    }
    for (const Entry& d : dropped) {
      errors.push_back({d.seq, Error{fmt::format(
                                   "collected metric {} {{ {}}} was collected before with the same name and label values",
                                   Quote(family.name()), CompactText(*d.metric))}});
    }
    // The kept in order, the dropped after them, then cut off.
    auto out = metrics->pointer_begin();
    for (const Entry& k : kept) *out++ = k.metric;
    for (const Entry& d : dropped) *out++ = d.metric;
    if (!dropped.empty()) {
      metrics->DeleteSubrange(static_cast<int>(kept.size()), static_cast<int>(dropped.size()));
    }
  }

  std::expected<void, Error> file(Sample sample, std::uint32_t seq) {
    if (!sample.D) return std::unexpected(Error{"collected metric without a descriptor"});
    const Desc& desc = *sample.D;
    if (desc.Err) return std::unexpected(*desc.Err);
    if (sample.Err) {
      return std::unexpected(
          Error{fmt::format("error collecting metric {}: {}", DescString(desc), sample.Err->Message)});
    }
    if (sample.LabelValues.size() != desc.VariableLabels.size()) {
      std::vector<std::string> quoted;
      for (const std::string& v : sample.LabelValues) quoted.push_back(Quote(v));
      return std::unexpected(Error{fmt::format(
          "error collecting metric {}: inconsistent label cardinality: expected {} label values "
          "but got {} in []string{{{}}}",
          DescString(desc), desc.VariableLabels.size(), sample.LabelValues.size(),
          fmt::join(quoted, ", "))});
    }

    pb::Metric metric;
    std::vector<std::size_t> order = labelOrder(desc);
    for (std::size_t i : order) {
      pb::LabelPair* pair = metric.add_label();
      pair->set_name(desc.VariableLabels[i]);
      pair->set_value(std::move(sample.LabelValues[i]));
    }
    pb::MetricType type = metricType(sample.Type);
    setValue(metric, type, sample.Value);

    const std::string& name = desc.FqName;
    auto [it, isNew] = byName.try_emplace(name, families.size());
    if (!isNew) {
      MetricFamily& f = families[it->second];
      if (f.help() != desc.Help) {
        return std::unexpected(Error{fmt::format("collected metric {} {} has help {} but should have {}",
                                                 name, CompactText(metric), Quote(desc.Help),
                                                 Quote(f.help()))});
      }
      if (!hasKind(metric, f.type())) {
        return std::unexpected(Error{fmt::format("collected metric {} {} should be {}", name,
                                                 CompactText(metric), kindName(f.type()))});
      }
    } else {
      // A hand-made Desc may skip NewDesc's checks; never expose a name the
      // text format cannot carry.
      if (!ValidMetricName(name)) {
        byName.erase(it);
        return std::unexpected(Error{fmt::format("{} is not a valid metric name", Quote(name))});
      }
      MetricFamily& f = families.emplace_back();
      seqs.emplace_back();
      f.set_name(name);
      f.set_help(desc.Help);
      f.set_type(type);
    }
    const std::size_t familyIndex = it->second;
    MetricFamily& family = families[familyIndex];

    const std::string* previous = nullptr;
    for (const pb::LabelPair& pair : metric.label()) {
      if (previous && *previous == pair.name()) {
        return std::unexpected(Error{fmt::format(
            "collected metric {} {{ {}}} has two or more labels with the same name: {}",
            Quote(name), CompactText(metric), pair.name())});
      }
      if (!ValidLabelName(pair.name())) {
        return std::unexpected(
            Error{fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                              Quote(name), CompactText(metric), pair.name())});
      }
      if (!ValidUtf8(pair.value())) {
        return std::unexpected(Error{fmt::format(
            "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
            Quote(name), CompactText(metric), Quote(pair.name()), Quote(pair.value()))});
      }
      previous = &pair.name();
    }

    // A sample collected twice is found in Finish, once all are sorted.
    *family.add_metric() = std::move(metric);
    seqs[familyIndex].push_back(seq);
    // Its help, kind and label names passed: the next sample of this
    // descriptor and type takes the short way.
    known = Known{std::move(sample.D), sample.Type, familyIndex, std::move(order)};
    return {};
  }

  std::vector<MetricFamily> families;  // in order of first sample
  std::vector<std::vector<std::uint32_t>> seqs;  // each family's sample numbers, in filing order
  std::unordered_map<std::string, std::size_t> byName;
  Known known;
  std::uint32_t next = 0;
  std::vector<Rejected> errors;
};

}  // namespace

std::expected<void, Error> Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return std::unexpected(Error{"no collector"});
  std::vector<std::shared_ptr<const Desc>> descs;
  collector->Describe([&](std::shared_ptr<const Desc> d) { descs.push_back(std::move(d)); });

  std::lock_guard lock(mu);
  std::set<std::string> newIds;
  std::unordered_map<std::string, std::string> newDims;
  std::optional<Error> duplicate;
  for (const auto& d : descs) {
    if (!d) return std::unexpected(Error{"descriptor is missing"});
    if (d->Err) {
      return std::unexpected(Error{fmt::format("descriptor {} is invalid: {}", DescString(*d),
                                               d->Err->Message)});
    }
    if (descIds.contains(d->FqName) && !duplicate) {
      duplicate = Error{fmt::format(
          "descriptor {} already exists with the same fully-qualified name and const label values",
          DescString(*d))};
    }
    newIds.insert(d->FqName);
    std::string dim = dims(*d);
    auto known = dimsByName.find(d->FqName);
    auto pending = newDims.find(d->FqName);
    if ((known != dimsByName.end() && known->second != dim) ||
        (pending != newDims.end() && pending->second != dim)) {
      return std::unexpected(Error{fmt::format(
          "a previously registered descriptor with the same fully-qualified name as {} has "
          "different label names or a different help string",
          DescString(*d))});
    }
    newDims.emplace(d->FqName, std::move(dim));
  }
  if (newIds.empty()) {
    collectors.push_back(std::move(collector));
    return {};
  }
  std::string collectorId;
  for (const std::string& id : newIds) appendKeyPart(collectorId, id);
  if (collectorIds.contains(collectorId)) {
    return std::unexpected(Error{"duplicate metrics collector registration attempted"});
  }
  if (duplicate) return std::unexpected(*duplicate);
  collectorIds.insert(std::move(collectorId));
  descIds.insert(newIds.begin(), newIds.end());
  dimsByName.merge(newDims);
  collectors.push_back(std::move(collector));
  return {};
}

GatherResult Registry::Gather(const GatherContext& context) const {
  std::vector<std::shared_ptr<Collector>> snapshot;
  {
    std::lock_guard lock(mu);
    snapshot = collectors;
  }
  Gathering gathering;
  const SampleSink sink = [&gathering](Sample s) { gathering.File(std::move(s)); };
  for (const auto& c : snapshot) {
    // A throwing collector fails this gather, not the serving thread.
    try {
      c->Collect(sink, context);
    } catch (const std::exception& e) {
      gathering.Fail(Error{fmt::format("collector failed: {}", e.what())});
    } catch (...) {
      gathering.Fail(Error{"collector failed"});
    }
  }
  return gathering.Finish();
}

}  // namespace vantrel::prom
