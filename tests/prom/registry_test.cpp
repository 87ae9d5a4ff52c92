/*
 * Drives Registry through small collectors and checks both parts of what Gather returns, because a
 * gather that reports an error still delivers the samples that passed. Error texts are largely
 * compared whole, which pins their wording, quoting and order. RawSamples carries bad samples past
 * NewConstMetric to the checks made while gathering; the NewConstMetric and Emit tests cover the
 * checks made before a sample is sent. Register is tested with collectors that describe
 * themselves, and the last tests cover collectors that register others or throw, and gathers that
 * run alongside registrations.
 */
#include "lib/prom/registry.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/prom/fixtures.h"

namespace vantrel::prom {
namespace {

using testing::RawSamples;
using testing::SetCounts;
using Sets = std::vector<std::pair<std::string, double>>;

// "name{v1,v2} value" per sample, families in gathered order.
std::vector<std::string> flatten(const GatherResult& g) {
  std::vector<std::string> out;
  for (const MetricFamily& f : g.Families) {
    for (const auto& m : f.metric()) {
      std::string line = f.name() + "{";
      // Each value is followed by a comma, so one label prints as "{a,}" and no labels as "{}".
      // Nothing is sorted here: the order seen by the tests is the registry's own.
      for (const auto& l : m.label()) line += l.value() + ",";
      line += "} " + CompactText(m);
      out.push_back(line);
    }
  }
  return out;
}

TEST(GatherTest, EmptyRegistryYieldsNothing) {
  Registry registry;
  GatherResult g = registry.Gather();
  EXPECT_TRUE(g.Families.empty());
  EXPECT_FALSE(g.Err);
}

// Sends one gauge without labels. It describes nothing, so Register has no descriptor to compare,
// and the descriptor is built afresh in each Collect.
class Named : public Collector {
 public:
  Named(std::string name, double value) : name(std::move(name)), value(value) {}
  void Describe(const DescSink&) override {}
  void Collect(const SampleSink& sink, const GatherContext&) override {
    // The result is dereferenced unchecked, so name has to be a valid metric name.
    sink(*NewConstMetric(NewDesc(name, "help", {}), ValueType::Gauge, value, {}));
  }
  std::string name;
  double value;
};

// Families arrive as ipset_count, zz_last, aa_first and ipset_count again, and must come back as
// three, sorted by name. Samples from the two SetCounts collectors merge into one family although
// each has its own descriptor object. Label values sort by byte, which puts "B" before "a". For
// the repeated "a" the earlier value 2 stays and the later 9 is named in the error.
TEST(GatherTest, GroupsAndSortsWhatCollectorsSendInRegistrationOrder) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<SetCounts>(Sets{{"b", 1}, {"a", 2}, {"B", 3}})));
  ASSERT_TRUE(registry.Register(std::make_shared<Named>("zz_last", 5)));
  ASSERT_TRUE(registry.Register(std::make_shared<Named>("aa_first", 6)));
  // Collected after the first collector, so its "a" is the duplicate.
  ASSERT_TRUE(registry.Register(std::make_shared<SetCounts>(Sets{{"a", 9}, {"c", 4}})));

  GatherResult g = registry.Gather();
  EXPECT_EQ(flatten(g), (std::vector<std::string>{
                            "aa_first{} gauge:{value:6}",
                            "ipset_count{B,} label:{name:\"set\" value:\"B\"} gauge:{value:3}",
                            "ipset_count{a,} label:{name:\"set\" value:\"a\"} gauge:{value:2}",
                            "ipset_count{b,} label:{name:\"set\" value:\"b\"} gauge:{value:1}",
                            "ipset_count{c,} label:{name:\"set\" value:\"c\"} gauge:{value:4}",
                            "zz_last{} gauge:{value:5}",
                        }));
  ASSERT_TRUE(g.Err);
  EXPECT_EQ(g.Err->Message,
            "collected metric \"ipset_count\" { label:{name:\"set\" value:\"a\"} gauge:{value:9}} "
            "was collected before with the same name and label values");
}

TEST(GatherTest, DuplicateSetNames) {
  struct Case {
    Sets sets;
    std::string wantErr;
  };
  // A single error is reported as its bare message; from two on, a count line comes first and each
  // error gets a bullet. In the second case "a" is sent as 3, 0 and 1e6, so the last two are
  // reported, in the order sent.
  const Case cases[] = {
      {{{"a", 3}, {"a", 4}},
       "collected metric \"ipset_count\" { label:{name:\"set\" value:\"a\"} gauge:{value:4}} was "
       "collected before with the same name and label values"},
      {{{"a", 3}, {"x", 1}, {"a", 0}, {"a", 1e6}},
       "2 error(s) occurred:\n"
       "* collected metric \"ipset_count\" { label:{name:\"set\" value:\"a\"} gauge:{value:0}} was "
       "collected before with the same name and label values\n"
       "* collected metric \"ipset_count\" { label:{name:\"set\" value:\"a\"} gauge:{value:1e+06}} "
       "was collected before with the same name and label values"},
  };
  for (const Case& c : cases) {
    Registry registry;
    ASSERT_TRUE(registry.Register(std::make_shared<SetCounts>(c.sets)));
    GatherResult g = registry.Gather();
    ASSERT_TRUE(g.Err);
    EXPECT_EQ(g.Err->Message, c.wantErr);
    // The first sample of each name is still gathered.
    ASSERT_EQ(g.Families.size(), 1u);
    ASSERT_GE(g.Families[0].metric_size(), 1);
    // Both cases send "a" as 3 first, and "a" sorts before "x", so metric(0) shows that a repeat
    // does not overwrite the first value.
    EXPECT_EQ(g.Families[0].metric(0).gauge().value(), 3);
  }
}

TEST(GatherTest, CollectorRegisteredTwiceFailsEveryGather) {
  auto collector = std::make_shared<SetCounts>(Sets{{"a", 1}, {"b", 2}});
  Registry registry;
  ASSERT_TRUE(registry.Register(collector));
  // Accepted because SetCounts describes nothing; the clash appears only on gathering. Two samples
  // sent twice give two errors and leave two samples in the family.
  ASSERT_TRUE(registry.Register(collector));
  // The second round must give the same counts, which shows that a gather keeps no samples for the
  // next one to collide with.
  for (int i = 0; i < 2; ++i) {
    GatherResult g = registry.Gather();
    ASSERT_TRUE(g.Err);
    EXPECT_TRUE(g.Err->Message.starts_with("2 error(s) occurred:\n* collected metric")) << g.Err->Message;
    ASSERT_EQ(g.Families.size(), 1u);
    EXPECT_EQ(g.Families[0].metric_size(), 2);
  }
}

// Fills in a Sample without the checks of NewConstMetric, so wrong label counts and bad bytes get
// as far as Gather. The error field starts unset; the "sample error" case sets it afterwards.
Sample raw(std::shared_ptr<const Desc> d, ValueType type, double v, std::vector<std::string> values) {
  return Sample{std::move(d), type, v, std::move(values), std::nullopt};
}

TEST(GatherTest, RejectsSamplesThatBreakARule) {
  auto good = NewDesc("m", "help", {"l"});
  auto otherHelp = NewDesc("m", "other help", {"l"});
  // These three are filled in by hand with the last field nullopt, so the descriptors do not carry
  // an error of their own. A descriptor from NewDesc can carry one, as in the "invalid descriptor"
  // case, and the sample would then be refused for that instead of by the check meant here.
  auto badName = std::make_shared<Desc>(Desc{"bad name", "h", {}, std::nullopt});
  auto badLabel = std::make_shared<Desc>(Desc{"m", "help", {"__l"}, std::nullopt});
  auto twoLabels = std::make_shared<Desc>(Desc{"m", "help", {"l", "l"}, std::nullopt});
  Sample withErr = raw(good, ValueType::Gauge, 1, {"x"});
  withErr.Err = Error{"boom"};

  struct Case {
    std::string_view name;
    std::vector<Sample> samples;  // the first one is always filed
    std::string wantErr;
  };
  const std::string lx = "label:{name:\"l\" value:\"x\"}";
  // The last sample of each case is the one that breaks the rule. Where there are two, the first
  // sets the family's help or kind and the second contradicts it.
  const Case cases[] = {
      {"no descriptor", {raw(nullptr, ValueType::Gauge, 1, {})}, "collected metric without a descriptor"},
      {"invalid descriptor",
       {raw(NewDesc("m", "help", {"bad-label"}), ValueType::Gauge, 1, {"x"})},
       "\"bad-label\" is not a valid label name for metric \"m\""},
      {"sample error", {withErr},
       "error collecting metric Desc{fqName: \"m\", help: \"help\", constLabels: {}, "
       "variableLabels: {l}}: boom"},
      {"label count", {raw(good, ValueType::Gauge, 1, {"x", "y"})},
       "error collecting metric Desc{fqName: \"m\", help: \"help\", constLabels: {}, "
       "variableLabels: {l}}: inconsistent label cardinality: expected 1 label values but got 2 "
       "in []string{\"x\", \"y\"}"},
      {"help differs",
       {raw(good, ValueType::Gauge, 1, {"a"}), raw(otherHelp, ValueType::Gauge, 1, {"x"})},
       "collected metric m " + lx + " gauge:{value:1} has help \"other help\" but should have \"help\""},
      {"kind differs",
       {raw(good, ValueType::Gauge, 1, {"a"}), raw(good, ValueType::Counter, 2, {"x"})},
       "collected metric m " + lx + " counter:{value:2} should be a Gauge"},
      {"invalid metric name", {raw(badName, ValueType::Gauge, 1, {})},
       "\"bad name\" is not a valid metric name"},
      {"reserved label name", {raw(badLabel, ValueType::Gauge, 1, {"x"})},
       "collected metric \"m\" { label:{name:\"__l\" value:\"x\"} gauge:{value:1}} has a label "
       "with an invalid name: __l"},
      {"repeated label name", {raw(twoLabels, ValueType::Gauge, 1, {"x", "y"})},
       "collected metric \"m\" { " + lx + " label:{name:\"l\" value:\"y\"} gauge:{value:1}} has "
       "two or more labels with the same name: l"},
      {"value not UTF-8", {raw(good, ValueType::Gauge, 1, {"\xff"})},
       "collected metric \"m\" { label:{name:\"l\" value:\"\\xff\"} gauge:{value:1}} has a label "
       "named \"l\" whose value is not utf8: \"\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sample> samples = c.samples;
    // Sent after the bad sample, so it shows that gathering went on. Its name sorts after "m",
    // which makes it the last family whether or not an "m" family was kept.
    samples.push_back(raw(NewDesc("zz_ok", "fine", {}), ValueType::Untyped, 1, {}));
    Registry registry;
    ASSERT_TRUE(registry.Register(std::make_shared<RawSamples>(samples)));
    GatherResult g = registry.Gather();
    ASSERT_TRUE(g.Err);
    EXPECT_EQ(g.Err->Message, c.wantErr);
    // The rejected sample is dropped; the rest is gathered.
    ASSERT_FALSE(g.Families.empty());
    EXPECT_EQ(g.Families.back().name(), "zz_ok");
    std::size_t total = 0;
    for (const auto& f : g.Families) total += f.metric_size();
    // One sample was added and one is refused, so the total equals the case's own count. For "help
    // differs" that is 2 plus zz_ok, less the refused one: 2.
    EXPECT_EQ(total, c.samples.size());
  }
}

// A sample collected twice is found once all are in; its error still takes
// its place among the others in the order of collection, and the same values
// under other label names are no repeat.
TEST(GatherTest, RepeatedSamplesAmongOtherErrors) {
  auto l = NewDesc("m", "help", {"l"});
  auto lAgain = NewDesc("m", "help", {"l"});  // another descriptor, the same dimensions
  auto k = std::make_shared<Desc>(Desc{"m", "help", {"k"}, std::nullopt});
  const std::string repeatX =
      "collected metric \"m\" { label:{name:\"l\" value:\"x\"} gauge:{value:2}} was collected before with "
      "the same name and label values";
  const std::string notUtf8 =
      "collected metric \"m\" { label:{name:\"l\" value:\"\\xff\"} gauge:{value:3}} has a label named \"l\" "
      "whose value is not utf8: \"\\xff\"";
  struct Case {
    std::string_view name;
    std::vector<Sample> samples;
    std::string wantErr;
    std::vector<std::string> wantValues;  // label value of each gathered sample, in order
  };
  // The sample values tell the messages apart: 2 is the repeat and 3 the one with bad bytes. In
  // "repeat first" the repeat is sent before the bad bytes, so an implementation that added repeat
  // errors after all others would report them the wrong way round. "repeat last" also uses the
  // second descriptor object, so repeats must be recognised by content and not by pointer.
  const Case cases[] = {
      {"repeat first",
       {raw(l, ValueType::Gauge, 1, {"x"}), raw(l, ValueType::Gauge, 2, {"x"}), raw(l, ValueType::Gauge, 3, {"\xff"})},
       "2 error(s) occurred:\n* " + repeatX + "\n* " + notUtf8,
       {"x"}},
      {"repeat last",
       {raw(l, ValueType::Gauge, 1, {"x"}), raw(l, ValueType::Gauge, 3, {"\xff"}), raw(lAgain, ValueType::Gauge, 2, {"x"})},
       "2 error(s) occurred:\n* " + notUtf8 + "\n* " + repeatX,
       {"x"}},
      {"other label name", {raw(l, ValueType::Gauge, 1, {"x"}), raw(k, ValueType::Gauge, 2, {"x"})}, "", {"x", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    ASSERT_TRUE(registry.Register(std::make_shared<RawSamples>(c.samples)));
    GatherResult g = registry.Gather();
    // No error is compared as an empty string, which is what "other label name" expects.
    EXPECT_EQ(g.Err ? g.Err->Message : "", c.wantErr);
    ASSERT_EQ(g.Families.size(), 1u);
    std::vector<std::string> values;
    for (const auto& m : g.Families[0].metric()) values.push_back(m.label(0).value());
    EXPECT_EQ(values, c.wantValues);
    // The first sample sent has value 1 in each case, so a repeat must not replace it. In "other
    // label name" both label values are "x", and the tie has to keep the order of collection,
    // although "k" sorts before "l".
    EXPECT_EQ(g.Families[0].metric(0).gauge().value(), 1);
  }
}

TEST(NewConstMetricTest, ChecksLabelValues) {
  auto desc = NewDesc("ipset_count", "h", {"set"});
  EXPECT_TRUE(NewConstMetric(desc, ValueType::Gauge, 1, {"a"}));
  auto wrongCount = NewConstMetric(desc, ValueType::Gauge, 1, {});
  ASSERT_FALSE(wrongCount);
  EXPECT_EQ(wrongCount.error().Message,
            "inconsistent label cardinality: expected 1 label values but got 0 in []string{}");
  // 0xC3 starts a two-byte UTF-8 sequence that is cut off here. The message shows the byte as an
  // escape and not raw.
  auto notUtf8 = NewConstMetric(desc, ValueType::Gauge, 1, {"a\xc3"});
  ASSERT_FALSE(notUtf8);
  EXPECT_EQ(notUtf8.error().Message, "label value \"a\\xc3\" is not valid UTF-8");
  // NewDesc still returns a descriptor for a bad name; the error comes out when a sample is made
  // from it.
  auto invalid = NewConstMetric(NewDesc("1abc", "h", {}), ValueType::Gauge, 1, {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message, "\"1abc\" is not a valid metric name");
}

// A refused sample never reaches the sink; its reason goes back to the caller.
TEST(EmitTest, SendsAcceptedSamplesAndReturnsWhyOthersWereRefused) {
  auto desc = NewDesc("ipset_count", "h", {"set"});
  std::vector<Sample> sent;
  const SampleSink sink = [&](Sample s) { sent.push_back(std::move(s)); };
  EXPECT_TRUE(Emit(sink, desc, ValueType::Counter, 2, {"a"}));
  auto refused = Emit(sink, desc, ValueType::Gauge, 1, {"a", "b"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message,
            "inconsistent label cardinality: expected 1 label values but got 2 in []string{\"a\", \"b\"}");
  // Only the first Emit may have reached the sink; the second has one label value too many.
  ASSERT_EQ(sent.size(), 1u);
  // Compares pointers: the sample shares the caller's descriptor and does not hold a copy.
  EXPECT_EQ(sent[0].D, desc);
  EXPECT_EQ(sent[0].Type, ValueType::Counter);
  EXPECT_EQ(sent[0].Value, 2);
  EXPECT_EQ(sent[0].LabelValues, std::vector<std::string>{"a"});
}

// Describes the given descriptors in order and collects nothing, so it exercises the checks of
// Register alone.
class Described : public Collector {
 public:
  explicit Described(std::vector<std::shared_ptr<const Desc>> descs) : descs(std::move(descs)) {}
  void Describe(const DescSink& sink) override {
    for (const auto& d : descs) sink(d);
  }
  void Collect(const SampleSink&, const GatherContext&) override {}
  std::vector<std::shared_ptr<const Desc>> descs;
};

TEST(RegisterTest, ChecksDescribedCollectorsOnly) {
  Registry registry;
  // With nothing described there is nothing to compare, so even the same object is accepted twice.
  auto undescribed = std::make_shared<SetCounts>(Sets{});
  EXPECT_TRUE(registry.Register(undescribed));
  EXPECT_TRUE(registry.Register(undescribed));

  auto a = NewDesc("a", "help a", {"x"});
  EXPECT_TRUE(registry.Register(std::make_shared<Described>(std::vector{a})));
  // A new descriptor object with equal content, so the match is made by content. Everything this
  // collector describes equals what an earlier one described, which is reported as a duplicate
  // collector and not as a clash of one descriptor.
  auto again = registry.Register(std::make_shared<Described>(std::vector{NewDesc("a", "help a", {"x"})}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message, "duplicate metrics collector registration attempted");

  // The name "a" is taken with another help text, so the collector is refused as a whole,
  // including its valid "b".
  auto otherHelp = registry.Register(
      std::make_shared<Described>(std::vector{NewDesc("a", "other", {"x"}), NewDesc("b", "", {})}));
  ASSERT_FALSE(otherHelp);
  EXPECT_TRUE(otherHelp.error().Message.starts_with("a previously registered descriptor"));

  // Here "a" is known and "b" is new. The collector as a whole is therefore no duplicate, and the
  // error names the descriptor that overlaps.
  auto overlap = registry.Register(
      std::make_shared<Described>(std::vector{NewDesc("a", "help a", {"x"}), NewDesc("b", "", {})}));
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().Message,
            "descriptor Desc{fqName: \"a\", help: \"help a\", constLabels: {}, variableLabels: {x}} "
            "already exists with the same fully-qualified name and const label values");

  // For a described collector a bad descriptor is caught at registration, before any gather.
  auto invalid = registry.Register(std::make_shared<Described>(std::vector{NewDesc("c d", "", {})}));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Message.ends_with("is invalid: \"c d\" is not a valid metric name"));

  // A refused collector left nothing behind: "b" is still free.
  EXPECT_TRUE(registry.Register(std::make_shared<Described>(std::vector{NewDesc("b", "", {})})));
}

// Registers another collector while it is being collected: no lock is held
// while collectors run, so this neither deadlocks nor changes the gather in
// progress.
class RegistersDuringCollect : public Collector {
 public:
  explicit RegistersDuringCollect(Registry& registry) : registry(registry) {}
  void Describe(const DescSink&) override {}
  void Collect(const SampleSink&, const GatherContext&) override {
    EXPECT_TRUE(registry.Register(std::make_shared<Named>("late", 1)));
  }
  // A reference is enough: the registry holds this collector, and Collect runs only from a gather
  // on that same registry.
  Registry& registry;
};

TEST(GatherTest, RegistrationDuringAGatherCountsFromTheNextOne) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<RegistersDuringCollect>(registry)));
  EXPECT_TRUE(flatten(registry.Gather()).empty());
  // The first gather used the collectors present when it began, so "late" was missing there. This
  // one collects it once and meanwhile registers a second "late", which would count only from a
  // third gather, as a duplicate.
  EXPECT_EQ(flatten(registry.Gather()), std::vector<std::string>{"late{} gauge:{value:1}"});
}

class Throwing : public Collector {
 public:
  void Describe(const DescSink&) override {}
  void Collect(const SampleSink&, const GatherContext&) override { throw std::runtime_error("no socket"); }
};

TEST(GatherTest, ThrowingCollectorFailsTheGatherOnly) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<Throwing>()));
  ASSERT_TRUE(registry.Register(std::make_shared<SetCounts>(Sets{{"a", 1}})));
  GatherResult g = registry.Gather();
  ASSERT_TRUE(g.Err);
  // The exception does not leave Gather; its what() text becomes the gather's error.
  EXPECT_EQ(g.Err->Message, "collector failed: no socket");
  // The collector registered after the throwing one was still collected.
  ASSERT_EQ(g.Families.size(), 1u);
}

TEST(GatherTest, ConcurrentGathersAndRegistrations) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<SetCounts>(Sets{{"a", 1}, {"b", 2}})));
  std::atomic<bool> stop{false};
  // The threads only count bad results; the check is made on the test's own thread once they have
  // ended.
  std::atomic<int> bad{0};
  std::vector<std::jthread> gatherers;
  for (int t = 0; t < 4; ++t) {
    gatherers.emplace_back([&] {
      while (!stop) {
        GatherResult g = registry.Gather();
        // SetCounts was registered before the threads started and the added names are all
        // different, so each gather must have at least one family and no error, however many
        // registrations it has seen.
        if (g.Err || g.Families.empty()) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(registry.Register(std::make_shared<Named>("m" + std::to_string(i), i)));
  }
  stop = true;
  // Destroying a jthread joins it, so bad is final after this. stop must be set first, because the
  // loops watch only that flag and the join would otherwise wait forever.
  gatherers.clear();
  EXPECT_EQ(bad, 0);
  // m0 to m199 make 200 families, and ipset_count is the one more.
  EXPECT_EQ(registry.Gather().Families.size(), 201u);
}

}  // namespace
}  // namespace vantrel::prom
