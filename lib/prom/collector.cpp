/*
 * Builds metric descriptors and checks the samples made from them. NewDesc stores the first
 * problem it finds inside the descriptor instead of failing, and NewConstMetric later turns that
 * stored error into a refusal. Emit goes through NewConstMetric, so its sink sees accepted samples
 * only. No state is kept between calls; a sample shares its descriptor through a pointer to const.
 */
#include "lib/prom/collector.h"

#include <set>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::prom {
namespace {

// Plain range tests rather than std::isalpha: no locale is involved, and a byte of a multi-byte
// character is simply not a letter.
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// []string{"a", "b"}
std::string goStringSlice(const std::vector<std::string>& values) {
  std::string out = "[]string{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(values[i]);
  }
  out += '}';
  return out;
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is accepted from the second character on: "a1" passes, "1a" fails at i = 0.
    bool ok = asciiLetter(c) || c == '_' || c == ':' || (i > 0 && asciiDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = asciiLetter(c) || c == '_' || (i > 0 && asciiDigit(c));
    if (!ok) return false;
  }
  return true;
}

std::string DescString(const Desc& desc) {
  // Doubled braces are fmt's escape for literal ones. Label names are joined without quotes.
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{}}, variableLabels: {{{}}}}}",
                     Quote(desc.FqName), Quote(desc.Help), fmt::join(desc.VariableLabels, ","));
}

std::shared_ptr<const Desc> NewDesc(std::string fqName, std::string help,
                                    std::vector<std::string> variableLabels) {
  auto desc = std::make_shared<Desc>();
  desc->FqName = std::move(fqName);
  desc->Help = std::move(help);
  desc->VariableLabels = std::move(variableLabels);
  if (!ValidMetricName(desc->FqName)) {
    desc->Err = Error{fmt::format("{} is not a valid metric name", Quote(desc->FqName))};
    return desc;
  }
  // The views point into desc->VariableLabels, which must not change while the set is in use.
  std::set<std::string_view> seen;
  for (const std::string& label : desc->VariableLabels) {
    if (!ValidLabelName(label)) {
      desc->Err = Error{fmt::format("{} is not a valid label name for metric {}", Quote(label),
                                    Quote(desc->FqName))};
      return desc;
    }
    // insert reports false for a name already present, so {"a", "b", "a"} fails at the third
    // label.
    if (!seen.insert(label).second) {
      desc->Err = Error{fmt::format(
          "duplicate label names in constant and variable labels for metric {}",
          Quote(desc->FqName))};
      return desc;
    }
  }
  return desc;
}

std::expected<void, Error> Emit(const SampleSink& sink, std::shared_ptr<const Desc> desc, ValueType type,
                                double value, std::vector<std::string> labelValues) {
  auto sample = NewConstMetric(std::move(desc), type, value, std::move(labelValues));
  if (!sample) return std::unexpected(sample.error());
  sink(std::move(*sample));
  return {};
}

std::expected<Sample, Error> NewConstMetric(std::shared_ptr<const Desc> desc, ValueType type,
                                            double value, std::vector<std::string> labelValues) {
  // The null check has to come before the reads through desc below.
  if (!desc) return std::unexpected(Error{"no descriptor"});
  if (desc->Err) return std::unexpected(*desc->Err);
  // A descriptor without labels needs an empty value list.
  if (labelValues.size() != desc->VariableLabels.size()) {
    return std::unexpected(Error{fmt::format(
        "inconsistent label cardinality: expected {} label values but got {} in {}",
        desc->VariableLabels.size(), labelValues.size(), goStringSlice(labelValues))});
  }
  for (const std::string& v : labelValues) {
    if (!ValidUtf8(v)) {
      return std::unexpected(Error{fmt::format("label value {} is not valid UTF-8", Quote(v))});
    }
  }
  return Sample{std::move(desc), type, value, std::move(labelValues), std::nullopt};
}

}  // namespace vantrel::prom
