#include "lib/prom/negotiate.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::prom {
namespace {

constexpr std::string_view kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr std::string_view kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=underscores";
constexpr std::string_view kProtoText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=text; escaping=underscores";
constexpr std::string_view kCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=compact-text; escaping=underscores";

#define PB "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"

TEST(NegotiateFormatTest, AcceptHeaders) {
  struct Case {
    std::optional<std::string_view> accept;
    std::string_view want;  // Content-Type
  };
  const Case cases[] = {
      {std::nullopt, kText},
      {"", kText},
      {"text/plain", kText},
      {"text/plain;version=0.0.4", kText},
      {PB ";encoding=delimited", kDelimited},
      {PB ";encoding=text", kProtoText},
      {PB ";encoding=compact-text", kCompact},
      // Not formats we offer.
      {"application/openmetrics-text;version=1.0.0", kText},
      {PB ";encoding=json", kText},
      {"application/vnd.google.protobuf;proto=other.Family;encoding=delimited", kText},
      {"application/json", kText},
      // What Prometheus servers send.
      {PB ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2", kDelimited},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       kText},
      // Quality beats header order; at equal quality header order decides.
      {"text/plain;q=0.5, " PB ";encoding=delimited", kDelimited},
      {"text/plain, " PB ";encoding=delimited", kText},
      {PB ";encoding=delimited, text/plain", kDelimited},
      // An unreadable quality ranks last.
      {PB ";encoding=delimited;q=high, text/plain;q=0.1", kText},
      // A text range of another version does not choose; a later range may.
      {"text/plain;version=1.0.0, " PB ";encoding=text", kProtoText},
      // Blanks around every element.
      {" text/plain ; version=0.0.4 ; q=0.9 , application/vnd.google.protobuf ; "
       "proto=io.prometheus.client.MetricFamily ; encoding=delimited ; q=1 ",
       kDelimited},
      // Ranges with no slash (other than "*") or two slashes are skipped.
      {"text, " PB ";encoding=text", kProtoText},
      {"text/plain/x, " PB ";encoding=text", kProtoText},
      {"*", kText},
      // Escaping schemes: known ones are taken, from the first range on.
      {"text/plain;escaping=allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {PB ";encoding=delimited;escaping=values",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=values"},
      {"text/plain;escaping=bogus", kText},
      {"application/openmetrics-text;escaping=dots, text/plain;q=0.5",
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      // A concrete range is walked before "*/*" of equal quality, so the
      // wildcard's scheme never applies.
      {"*/*;escaping=dots, text/plain", kText},
      {"text/*;escaping=dots, text/plain", kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept.value_or("(none)"));
    EXPECT_EQ(NegotiateFormat(c.accept).ContentType(), c.want);
  }
}

TEST(NegotiateFormatTest, MalformedHeadersFallBackToText) {
  const std::string stars(100000, '*');
  const std::string junk[] = {
      std::string(1 << 20, ','),
      std::string(1 << 16, ';'),
      std::string("\0/\0;q=\0", 7),
      ";;;===,,,///",
      "text/plain;q=1e999999, */*;q=nan",
      "text/plain;q=-inf",
      stars + "/" + stars,
  };
  for (const std::string& header : junk) {
    SCOPED_TRACE(header.substr(0, 40));
    FormatChoice got = NegotiateFormat(header);
    EXPECT_EQ(got.Kind, Format::Text);
    EXPECT_EQ(got.Escaping, "underscores");
  }
}

TEST(NegotiateEncodingTest, AcceptEncodingHeaders) {
  struct Case {
    std::vector<std::string_view> lines;  // one entry per header line
    Encoding want;
  };
  const Case cases[] = {
      {{}, Encoding::Identity},
      {{""}, Encoding::Identity},
      {{"gzip"}, Encoding::Gzip},
      {{"zstd"}, Encoding::Zstd},
      {{"gzip, zstd"}, Encoding::Gzip},
      {{"zstd, gzip"}, Encoding::Gzip},  // ties go to the earlier offer
      {{"gzip;q=0.5, zstd"}, Encoding::Zstd},
      {{"gzip;q=1.0, zstd;q=0.9"}, Encoding::Gzip},
      {{"deflate, gzip;q=0.8"}, Encoding::Gzip},
      {{"br"}, Encoding::Identity},
      {{"gzip;q=0"}, Encoding::Identity},
      {{"identity;q=0, gzip;q=0"}, Encoding::Identity},
      {{"*"}, Encoding::Identity},
      {{"*;q=0.5, zstd"}, Encoding::Zstd},
      {{"br", "zstd"}, Encoding::Zstd},  // every header line counts
      // A malformed element ends the reading of its line.
      {{"gzip;level=9, zstd"}, Encoding::Identity},
      {{"gzip;q=2"}, Encoding::Identity},
      {{"br;q=x", "zstd"}, Encoding::Zstd},
      // Many digits after the point: still a tiny positive quality.
      {{"gzip;q=0.00000000000000000000000000000001, zstd;q=0"}, Encoding::Gzip},
      {{"  gzip ;  q=0.9 ,zstd;q=0.8"}, Encoding::Gzip},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (auto l : c.lines) trace += std::string(l) + " | ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(NegotiateEncoding(c.lines), c.want);
  }
}

TEST(NegotiateEncodingTest, MalformedHeadersSendIdentity) {
  const std::string longQ = "gzip;q=0." + std::string(1 << 20, '9');
  const std::string junk[] = {
      std::string(1 << 20, ','), std::string(1 << 16, ';'), std::string("\0gzip", 5),
      ";q=1", "q=1,gzip;", longQ.substr(0, 8),
  };
  for (const std::string& header : junk) {
    std::string_view line = header;
    EXPECT_EQ(NegotiateEncoding(std::span(&line, 1)), Encoding::Identity) << header.substr(0, 40);
  }
  std::string_view line = longQ;
  EXPECT_EQ(NegotiateEncoding(std::span(&line, 1)), Encoding::Gzip);
}

}  // namespace
}  // namespace vantrel::prom
