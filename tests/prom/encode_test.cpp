/*
 * Checks the metric encoders in two ways: small hand-built families are compared with exact
 * expected text, and gathered ones are handed to independent readers. The gathered families come
 * from a registry whose label values hold a quote, a backslash, a newline and a non-ASCII letter,
 * so escaping is tested on the whole path. Text output goes to promtool, while the protobuf forms
 * are parsed back and compared with the messages they came from. Encode appends to its output
 * string, which lets several families be written one after another as in a real scrape.
 */
#include "lib/prom/encode.h"

#include <cmath>
#include <sys/wait.h>

#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "lib/prom/registry.h"
#include "tests/prom/fixtures.h"
#include "tests/support/files.h"

namespace vantrel::prom {
namespace {

namespace pb = io::prometheus::client;
using google::protobuf::util::MessageDifferencer;

TEST(FormatFloatTest, WritesValuesAsPrometheusDoes) {
  struct Case {
    double value;
    std::string_view want;
  };
  // The cases sit on both sides of each switch in notation: 999999 stays plain and 1e6 becomes
  // 1e+06, 0.0001 stays plain and 0.00001 becomes 1e-05. Exponents have at least two digits, and
  // negative zero loses its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {3, "3"},
      {50000, "50000"},
      {999999, "999999"},
      {-999999, "-999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {4294967296, "4.294967296e+09"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {100.25, "100.25"},
      {-42.5, "-42.5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.value), c.want) << c.want;
  }
}

pb::MetricFamily family(std::string name, std::string help, pb::MetricType type) {
  pb::MetricFamily f;
  f.set_name(std::move(name));
  f.set_help(std::move(help));
  f.set_type(type);
  return f;
}

// Labels are added in the order given and not sorted, so the expected strings must use the same
// order. The value goes into the gauge field, so the family should be of type GAUGE.
void addGauge(pb::MetricFamily& f, std::vector<std::pair<std::string, std::string>> labels,
              double v) {
  pb::Metric* m = f.add_metric();
  for (auto& [name, value] : labels) {
    pb::LabelPair* l = m->add_label();
    l->set_name(name);
    l->set_value(value);
  }
  m->mutable_gauge()->set_value(v);
}

TEST(EncodeTest, TextFormatEscapesHelpAndLabelValues) {
  // Help text and label values escape differently: both escape backslash and newline, but a quote
  // is escaped only in a label value, where it would end the string.
  pb::MetricFamily f = family("ipset_count", "Entries \\ per \"set\"\nsecond line", pb::GAUGE);
  addGauge(f, {{"set", "plain"}}, 3);
  addGauge(f, {{"set", "q\"b\\s\nn"}}, 1e6);
  addGauge(f, {{"a", "x"}, {"set", "y"}}, -0.5);
  // An empty help still gets its HELP line, with the space after the name, and a sample without
  // labels gets no braces.
  pb::MetricFamily bare = family("up", "", pb::UNTYPED);
  bare.add_metric()->mutable_untyped()->set_value(1);
  // A family without samples writes nothing at all, not even its HELP and TYPE lines.
  pb::MetricFamily empty = family("nothing", "never shown", pb::COUNTER);

  std::string out;
  for (const auto* fam : {&f, &bare, &empty}) Encode(out, *fam, Format::Text);
  EXPECT_EQ(out,
            "# HELP ipset_count Entries \\\\ per \"set\"\\nsecond line\n"
            "# TYPE ipset_count gauge\n"
            "ipset_count{set=\"plain\"} 3\n"
            "ipset_count{set=\"q\\\"b\\\\s\\nn\"} 1e+06\n"
            "ipset_count{a=\"x\",set=\"y\"} -0.5\n"
            "# HELP up \n"
            "# TYPE up untyped\n"
            "up 1\n");
}

TEST(EncodeTest, CompactTextOfOneSample) {
  pb::MetricFamily f = family("ipset_count", "h", pb::GAUGE);
  addGauge(f, {{"set", "a"}}, 3);
  addGauge(f, {{"a", "1"}, {"set", "q\"\\\n\t\x01\xc2\x85\xc3\xa9"}}, 1.5e-7);
  EXPECT_EQ(CompactText(f.metric(0)), "label:{name:\"set\" value:\"a\"} gauge:{value:3}");
  EXPECT_EQ(CompactText(f.metric(1)),
            "label:{name:\"a\" value:\"1\"} "
            "label:{name:\"set\" value:\"q\\\"\\\\\\n\\t\\x01\\u0085\xc3\xa9\"} "
            "gauge:{value:1.5e-07}");
  pb::Metric counter;
  // Infinity is "inf" in this form, unlike the "+Inf" of the text format.
  counter.mutable_counter()->set_value(std::numeric_limits<double>::infinity());
  EXPECT_EQ(CompactText(counter), "counter:{value:inf}");
}

std::vector<pb::MetricFamily> gatherSets() {
  Registry registry;
  // EXPECT rather than ASSERT, because an ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(registry.Register(std::make_shared<testing::SetCounts>(
      std::vector<std::pair<std::string, double>>{{"blocklist", 120000},
                                                  {"allow\"list", 0},
                                                  {"bad\\hosts\nv6", 3},
                                                  {"naïve", 1.5e7}})));
  GatherResult g = registry.Gather();
  EXPECT_FALSE(g.Err);
  return g.Families;
}

std::string encodeAll(const std::vector<pb::MetricFamily>& families, Format format) {
  std::string out;
  for (const auto& f : families) Encode(out, f, format);
  return out;
}

TEST(EncodeTest, TextPassesPromtool) {
  std::string text = encodeAll(gatherSets(), Format::Text);
  ASSERT_FALSE(text.empty());
  std::string log = ::testing::TempDir() + "/promtool.log";
  // popen opens the pipe in one direction only, here promtool's input, so its output and errors go
  // to a log file.
  std::string command = "/usr/bin/promtool check metrics >" + log + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  std::fwrite(text.data(), 1, text.size(), pipe);
  // Waits for promtool to exit, so the log read next is complete. If the tool could not be
  // started, the shell's own exit code fails the check below.
  int status = ::pclose(pipe);
  const std::string said = vantrel::testing::ReadFile(log);
  // Exit 1 is a parse error, 3 a lint finding. The one finding allowed is
  // about the exported name itself, which scrapers' dashboards rely on.
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 ||
              (code == 3 && said ==
                                "ipset_count non-histogram and non-summary metrics should not "
                                "have \"_count\" suffix\n"))
      << "exit " << code << ": " << said << "\n--- input:\n" << text;
}

TEST(EncodeTest, DelimitedParsesBackToTheSameFamilies) {
  std::vector<pb::MetricFamily> families = gatherSets();
  // A second family gives the stream a border between two messages, which a single one would not
  // test.
  pb::MetricFamily other = family("other_total", "Another family.", pb::COUNTER);
  other.add_metric()->mutable_counter()->set_value(7);
  families.push_back(other);
  std::string data = encodeAll(families, Format::ProtoDelimited);

  google::protobuf::io::ArrayInputStream raw(data.data(), static_cast<int>(data.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  std::vector<pb::MetricFamily> back;
  std::uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    // A protobuf message does not mark its own end. The limit stops the parser after size bytes;
    // without it the next family would be read into this one.
    auto limit = in.PushLimit(static_cast<int>(size));
    ASSERT_TRUE(back.emplace_back().ParseFromCodedStream(&in));
    ASSERT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
  }
  // ReadVarint32 returns false at the end of the data but also on a broken length, so the position
  // proves that no bytes were left over.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(data.size()));
  ASSERT_EQ(back.size(), families.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(back[i], families[i])) << back[i].DebugString();
  }
}

TEST(EncodeTest, CompactTextIsOneParsableLinePerFamily) {
  std::vector<pb::MetricFamily> families = gatherSets();
  // A renamed copy makes two lines that differ, so families written in the wrong order would be
  // noticed.
  families.push_back(families.front());
  families.back().set_name("copy");
  std::istringstream lines(encodeAll(families, Format::ProtoCompact));
  std::string line;
  std::size_t i = 0;
  // Lines are split at each newline, so a raw newline from a label value would cut a message in
  // two and fail the parse.
  while (std::getline(lines, line)) {
    ASSERT_LT(i, families.size());
    pb::MetricFamily back;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(line, &back)) << line;
    EXPECT_TRUE(MessageDifferencer::Equals(back, families[i++])) << line;
  }
  // Catches families that were never written, which the loop alone would not notice.
  EXPECT_EQ(i, families.size());

  pb::MetricFamily back;
  // This form may spread over many lines, so the text is parsed as one message and not line by
  // line.
  std::string text = encodeAll({families.front()}, Format::ProtoText);
  EXPECT_TRUE(text.ends_with("\n"));
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, families.front()));
}

}  // namespace
}  // namespace vantrel::prom
