#pragma once

// What the real-kernel tests of the ipset collector share: log capture,
// fixtures made with the ipset tool, a collection into a map, and a thread
// without CAP_NET_ADMIN. The test binary runs in a private network namespace.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/logger/formatter.h"
#include "src/logger/logger.h"
#include "src/metrics/ipset.h"
#include "src/server/observers.h"
#include "tests/support/netns.h"

namespace vantrel::metrics {

// Every count mode, for tests that hold for each.
inline constexpr CountMode kModes[] = {CountMode::List, CountMode::Header, CountMode::Auto};

// Records every log entry instead of writing it.
class Capture : public logger::LineFormatter, public logger::Output {
 public:
  std::expected<std::string, Error> Format(const logger::Entry& entry) override {
    entries->push_back(entry);
    return std::string();
  }
  std::expected<std::size_t, Error> Write(std::string_view line) override { return line.size(); }
  std::shared_ptr<std::vector<logger::Entry>> entries = std::make_shared<std::vector<logger::Entry>>();
};

class LogCapture {
 public:
  explicit LogCapture(logger::Level level) {
    auto capture = std::make_unique<Capture>();
    entries = capture->entries;
    logger::SetOutput(std::make_shared<Capture>());
    logger::SetFormatter(std::move(capture));
    logger::SetLevel(level);
  }
  ~LogCapture() {
    logger::SetFormatter(std::make_unique<logger::ConsoleFormatter>());
    logger::SetOutput(nullptr);
    logger::SetLevel(logger::Level::Info);
  }
  std::vector<logger::Entry> With(std::string_view message) const {
    std::vector<logger::Entry> out;
    for (const auto& e : *entries)
      if (e.Message == message) out.push_back(e);
    return out;
  }
  std::shared_ptr<std::vector<logger::Entry>> entries;
};

inline const std::string* textField(const logger::Entry& e, std::string_view key) {
  for (const auto& f : e.Data)
    if (f.Key == key) return std::get_if<std::string>(&f.Val);
  return nullptr;
}

inline void run(const std::string& command) { ASSERT_EQ(testing::Shell(command), 0) << command; }

// Restores a file of `count` members in 10.0.0.0/8 into `set`.
inline void fillSet(const std::string& set, int count) {
  const testing::TempDir dir;
  const std::string path = dir / "restore";
  {
    std::ofstream out(path);
    for (int i = 0; i < count; ++i)
      out << "add " << set << " 10." << ((i >> 16) & 255) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << '\n';
  }
  run("ipset restore < " + path);
}

inline std::map<std::string, double> collect(IPSetCount& collector, const prom::GatherContext& context = {}) {
  std::map<std::string, double> got;
  collector.Collect(
      [&](prom::Sample s) {
        EXPECT_FALSE(s.Err.has_value());
        EXPECT_EQ(s.D->FqName, "ipset_count");
        EXPECT_EQ(s.Type, prom::ValueType::Gauge);
        EXPECT_EQ(s.LabelValues.size(), 1u);
        EXPECT_FALSE(got.contains(s.LabelValues.at(0))) << "two samples for " << s.LabelValues.at(0);
        got[s.LabelValues.at(0)] = s.Value;
      },
      context);
  return got;
}

// Every sample as "family{label values}" -> value.
inline std::map<std::string, double> collectAll(IPSetCount& c, std::map<std::string, std::string>* help = nullptr) {
  std::map<std::string, double> got;
  c.Collect([&](prom::Sample s) {
    EXPECT_FALSE(s.Err.has_value());
    EXPECT_EQ(s.Type, prom::ValueType::Gauge);
    std::string key = s.D->FqName + "{";
    for (std::size_t i = 0; i < s.LabelValues.size(); ++i)
      key += (i ? "," : "") + s.D->VariableLabels.at(i) + "=" + s.LabelValues[i];
    key += "}";
    EXPECT_FALSE(got.contains(key)) << "two samples for " << key;
    got[key] = s.Value;
    if (help) (*help)[s.D->FqName] = s.D->Help;
  }, {});
  return got;
}

// At share 1, so that every collection lists the kernel as it is now: these
// tests change sets between collections.
inline std::shared_ptr<IPSetCount> newCollector(IPSetOptions options = {}) {
  options.MaxListingShare = 1;
  return NewIPSetCount("ipset_count", "The total number of ipset entries", {"set"}, std::move(options), nullptr,
                       server::IPSetLog());
}

class IPSetKernelTest : public ::testing::Test {
 protected:
  void SetUp() override { run("ipset flush && ipset destroy"); }
  void TearDown() override { testing::Shell("ipset flush && ipset destroy"); }
};
// Drops CAP_NET_ADMIN from this thread's effective set for its lifetime;
// the kernel checks it on every ipset request.
class WithoutNetAdmin {
 public:
  WithoutNetAdmin() {
    ::syscall(SYS_capget, &header, data);
    saved[0] = data[0];
    saved[1] = data[1];
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    ok = ::syscall(SYS_capset, &header, data) == 0;
  }
  ~WithoutNetAdmin() { ::syscall(SYS_capset, &header, saved); }
  bool ok = false;

 private:
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  __user_cap_data_struct saved[2]{};
};

}  // namespace vantrel::metrics
