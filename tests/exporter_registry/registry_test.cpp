/*
 * Checks the exporter registry with fake collectors that emit ipset_count samples, first alone and
 * then plugged into a prom::Registry and gathered. collect() turns one collection into the list of
 * label values in emission order, so tests compare plain strings. Most tests build their own
 * registry; the default one is shared by the whole process and already holds a collector when its
 * test starts.
 */
#include "src/exporter/registry.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/prom/registry.h"

namespace vantrel::exporter {
namespace {

// Emits one ipset_count sample per set and records the order of calls.
class Sets : public Metric {
 public:
  // Recording is off when calls is null. The vector is borrowed and must outlive every Collect.
  Sets(std::vector<std::string> names, std::vector<std::string>* calls = nullptr, std::string id = "")
      : names(std::move(names)), calls(calls), id(std::move(id)) {}
  void Collect(const prom::SampleSink& sink) override {
    if (calls) calls->push_back(id);
    for (const std::string& n : names) {
      sink(*prom::NewConstMetric(desc, prom::ValueType::Gauge, 1, {n}));
    }
  }

 private:
  // Each Sets builds its own Desc with equal content, and a gather still puts their samples into
  // one family.
  std::shared_ptr<const prom::Desc> desc = prom::NewDesc("ipset_count", "entries", {"set"});
  std::vector<std::string> names;
  std::vector<std::string>* calls;
  std::string id;
};

std::vector<std::string> collect(Registry& registry) {
  std::vector<std::string> got;
  registry.Collect([&](prom::Sample s) { got.push_back(s.LabelValues.at(0)); });
  return got;
}

TEST(RegistryTest, CollectsEachCollectorInRegistrationOrder) {
  Registry registry;
  EXPECT_TRUE(collect(registry).empty());
  std::vector<std::string> calls;
  // The names are not in alphabetical order, so a registry that sorted its output would fail here.
  registry.Register(std::make_shared<Sets>(std::vector<std::string>{"z", "y"}, &calls, "first"));
  registry.Register(std::make_shared<Sets>(std::vector<std::string>{"a"}, &calls, "second"));
  EXPECT_EQ(collect(registry), (std::vector<std::string>{"z", "y", "a"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST(RegistryTest, DescribesNothing) {
  Registry registry;
  registry.Register(std::make_shared<Sets>(std::vector<std::string>{"a"}));
  int described = 0;
  // Having no descriptors is what lets a prom::Registry accept this registry more than once, as
  // the bridge test below does.
  registry.Describe([&](std::shared_ptr<const prom::Desc>) { ++described; });
  EXPECT_EQ(described, 0);
}

TEST(RegistryTest, SnapshotIsNotChangedByLaterRegistrations) {
  Registry registry;
  registry.Register(std::make_shared<Sets>(std::vector<std::string>{"a"}));
  auto snapshot = registry.GetMetrics();
  registry.Register(std::make_shared<Sets>(std::vector<std::string>{"b"}));
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(registry.GetMetrics().size(), 2u);
}

// A collector that registers another while it is being collected: no lock is
// held while collectors run, so this must neither deadlock nor change the
// collection in progress.
class RegistersDuringCollect : public Metric {
 public:
  explicit RegistersDuringCollect(Registry& registry) : registry(registry) {}
  void Collect(const prom::SampleSink&) override {
    // Adds one more collector on each collection: the first yields nothing, the second sees the
    // one added by the first and yields a single "late", although a further one is added
    // meanwhile.
    registry.Register(std::make_shared<Sets>(std::vector<std::string>{"late"}));
  }
  Registry& registry;
};

TEST(RegistryTest, RegistrationDuringCollectCountsFromTheNextCollection) {
  Registry registry;
  registry.Register(std::make_shared<RegistersDuringCollect>(registry));
  EXPECT_TRUE(collect(registry).empty());
  EXPECT_EQ(collect(registry), (std::vector<std::string>{"late"}));
}

TEST(RegistryTest, SameCollectorTwiceIsCollectedTwiceAndFailsTheGather) {
  auto registry = std::make_shared<Registry>();
  auto sets = std::make_shared<Sets>(std::vector<std::string>{"a"});
  registry->Register(sets);
  registry->Register(sets);
  prom::Registry exposition;
  ASSERT_TRUE(exposition.Register(registry));
  prom::GatherResult g = exposition.Gather();
  ASSERT_TRUE(g.Err);
  EXPECT_EQ(g.Err->Message,
            "collected metric \"ipset_count\" { label:{name:\"set\" value:\"a\"} gauge:{value:1}} "
            "was collected before with the same name and label values");
  // The gather reports the duplicate but still returns the first copy of the sample.
  ASSERT_EQ(g.Families.size(), 1u);
  EXPECT_EQ(g.Families[0].metric_size(), 1);
}

TEST(RegistryTest, ConcurrentCollectsAndRegistrations) {
  Registry registry;
  registry.Register(std::make_shared<Sets>(std::vector<std::string>{"a"}));
  std::atomic<bool> stop{false};
  // Counts collections that missed "a", which is registered before the threads start and so must
  // appear in each one.
  std::atomic<int> short_{0};
  std::vector<std::jthread> collectors;
  for (int t = 0; t < 4; ++t) {
    collectors.emplace_back([&] {
      while (!stop) {
        if (collect(registry).empty()) ++short_;
      }
    });
  }
  // These collectors hold no names, so the registry grows while its output stays the same.
  for (int i = 0; i < 500; ++i) registry.Register(std::make_shared<Sets>(std::vector<std::string>{}));
  stop = true;
  // Destroying a jthread joins it, so short_ is final when read below.
  collectors.clear();
  EXPECT_EQ(short_, 0);
  EXPECT_EQ(registry.GetMetrics().size(), 501u);
}

// Registered from a static initialiser, as collectors do: the default
// registry must already exist, whichever translation unit starts first.
const bool kRegisteredAtStart =
    (DefaultRegistry().Register(std::make_shared<Sets>(std::vector<std::string>{"early"})), true);

// DefaultRegistry is process-wide: this is the only test that touches it.
TEST(DefaultRegistryTest, IsOneRegistryBridgedIntoTheExpositionRegistry) {
  ASSERT_TRUE(kRegisteredAtStart);
  EXPECT_EQ(&DefaultRegistry(), DefaultRegistryPtr().get());
  DefaultRegistry().Register(std::make_shared<Sets>(std::vector<std::string>{"b", "a"}));

  prom::Registry exposition;
  RegisterPrometheus(exposition);
  prom::GatherResult g = exposition.Gather();
  EXPECT_FALSE(g.Err);
  ASSERT_EQ(g.Families.size(), 1u);
  ASSERT_EQ(g.Families[0].metric_size(), 3);
  // Gathering sorts by label value: emission order is early, b, a, and the result is a, b, early.
  EXPECT_EQ(g.Families[0].metric(0).label(0).value(), "a");
  EXPECT_EQ(g.Families[0].metric(2).label(0).value(), "early");

  // Accepted again: the bridge is undescribed. Every sample now arrives twice.
  RegisterPrometheus(exposition);
  g = exposition.Gather();
  ASSERT_TRUE(g.Err);
  // Three samples emitted twice make six, of which the second three are duplicates, one error
  // each.
  EXPECT_TRUE(g.Err->Message.starts_with("3 error(s) occurred:\n")) << g.Err->Message;
}

}  // namespace
}  // namespace vantrel::exporter
