/*
 * Checks that repeated calls for the default ipset collector give one object with the expected
 * name, help and label, and that the default registry holds it exactly once.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "src/exporter/registry.h"
#include "src/metrics/ipset.h"

namespace vantrel::metrics {
namespace {

TEST(DefaultIPSetCountTest, MadeOnceAndRegistered) {
  IPSetCount& first = DefaultIPSetCount();
  // Compares addresses, so a second collector with equal contents would still fail.
  EXPECT_EQ(&DefaultIPSetCount(), &first);
  EXPECT_EQ(first.desc->FqName, "ipset_count");
  EXPECT_EQ(first.desc->Help, "The total number of ipset entries");
  EXPECT_EQ(first.desc->VariableLabels, std::vector<std::string>{"set"});
  EXPECT_FALSE(first.desc->Err.has_value());
  EXPECT_EQ(first.labels, std::vector<std::string>{"set"});

  auto registered = exporter::DefaultRegistry().GetMetrics();
  // Matches by identity through the Metric base pointer, the type the registry's entries are
  // compared as; an absent collector counts 0 and one held twice counts 2, and both fail.
  EXPECT_EQ(std::count_if(registered.begin(), registered.end(),
                          [&](const auto& m) { return m.get() == static_cast<exporter::Metric*>(&first); }),
            1);
}

}  // namespace
}  // namespace vantrel::metrics
