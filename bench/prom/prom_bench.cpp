// One scrape's work without the network: gather a registry of N ipset_count
// samples, encode in a format, compress. Args: samples, format, encoding.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/prom/handler.h"
#include "lib/prom/process_collector.h"

namespace vantrel::prom {
namespace {

class ManySets : public Collector {
 public:
  explicit ManySets(int n) {
    for (int i = 0; i < n; ++i) names.push_back("set_" + std::to_string(i * 7919 % 100003));
  }
  void Describe(const DescSink&) override {}
  void Collect(const SampleSink& sink, const GatherContext&) override {
    double value = 0;
    for (const std::string& name : names) {
      if (auto s = NewConstMetric(desc, ValueType::Gauge, value += 37, {name})) sink(std::move(*s));
    }
  }

 private:
  std::shared_ptr<const Desc> desc = NewDesc("ipset_count", "Number of entries in the ipset.", {"set"});
  std::vector<std::string> names;
};

constexpr const char* kAccept[] = {
    "text/plain;version=0.0.4",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
};
constexpr const char* kFormatName[] = {"text", "delimited", "prototext", "compact"};
constexpr const char* kEncoding[] = {"identity", "gzip", "zstd"};

void BM_Scrape(benchmark::State& state) {
  auto registry = std::make_shared<Registry>();
  (void)registry->Register(std::make_shared<ManySets>(static_cast<int>(state.range(0))));
  http::Handler handler = HandlerFor(registry);
  http::Request request{"GET", "/metrics", "/metrics", "",
                        {{"Accept", kAccept[state.range(1)]},
                         {"Accept-Encoding", kEncoding[state.range(2)]}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Response response;
    handler(request, response);
    if (response.Status != 200) state.SkipWithError("scrape failed");
    bytes = response.Body.size();
    benchmark::DoNotOptimize(response.Body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(kFormatName[state.range(1)]) + "/" + kEncoding[state.range(2)]);
}
BENCHMARK(BM_Scrape)
    ->ArgsProduct({{10, 1000, 10000}, {0, 1, 2, 3}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

void BM_GatherOnly(benchmark::State& state) {
  Registry registry;
  (void)registry.Register(std::make_shared<ManySets>(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    GatherResult g = registry.Gather();
    benchmark::DoNotOptimize(g.Families.data());
  }
}
BENCHMARK(BM_GatherOnly)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What exporter_metrics costs a scrape: 10 sets in text, without (0) and
// with (1) the process collector reading /proc.
void BM_ProcessMetrics(benchmark::State& state) {
  auto registry = std::make_shared<Registry>();
  (void)registry->Register(std::make_shared<ManySets>(10));
  if (state.range(0) == 1) (void)registry->Register(NewProcessCollector());
  http::Handler handler = HandlerFor(registry);
  http::Request request{"GET", "/metrics", "/metrics", "", {{"Accept", kAccept[0]}}};
  for (auto _ : state) {
    http::Response response;
    handler(request, response);
    if (response.Status != 200) state.SkipWithError("scrape failed");
    benchmark::DoNotOptimize(response.Body.data());
  }
  state.SetLabel(state.range(0) == 1 ? "exporter_metrics on" : "off");
}
BENCHMARK(BM_ProcessMetrics)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::prom

BENCHMARK_MAIN();
