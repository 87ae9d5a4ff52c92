/*
 * Runs the handler built by HandlerFor over small registries and checks status, headers and body
 * for a table of Accept and Accept-Encoding pairs. HandlerTest calls the handler directly with a
 * request made by hand; LoopbackTest sends the same table through a real server and uses the
 * direct answer as its reference. Compressed bodies are unpacked with zlib and zstd and compared
 * with the uncompressed answer, not with fixed bytes. The last test checks what collectors are
 * told about when a request arrived.
 */
#include "lib/prom/handler.h"

#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/c_ptr.h"
#include "lib/http/server.h"
#include "tests/prom/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"

namespace vantrel::prom {
namespace {

using testing::SetCounts;
using Sets = std::vector<std::pair<std::string, double>>;

// A macro, not a constant, so that it joins with the string literal next to it, as in PB
// ";encoding=text".
#define PB "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"
constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";

// Gives nullopt unless data is exactly one complete gzip stream. Empty, truncated or corrupt input
// fails, and so do bytes left over after the end of the stream.
std::optional<std::string> gunzip(const std::string& data) {
  z_stream s{};
  // 15 is the largest window size; adding 16 makes zlib take the gzip wrapper only, so a body in
  // zlib format would fail to inflate.
  if (inflateInit2(&s, 15 + 16) != Z_OK) return std::nullopt;
  // Set up only once inflateInit2 has succeeded, so inflateEnd runs on each later return and not
  // on a stream that was never initialised.
  const CPtr<z_stream, inflateEnd> guard(&s);
  std::string out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buf[16384];
  // Once the input runs out before the end of the stream, inflate can make no progress and returns
  // Z_BUF_ERROR, which ends the loop; truncated data therefore does not spin here.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  return rc == Z_STREAM_END && s.avail_in == 0 ? std::optional(out) : std::nullopt;
}

std::optional<std::string> unzstd(const std::string& data) {
  const CPtr<ZSTD_DCtx, ZSTD_freeDCtx> ctx(ZSTD_createDCtx());
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  char buf[16384];
  // ZSTD_decompressStream returns 0 only when a frame is completely decoded and flushed. Starting
  // at 1 makes empty data, which skips the loop, give nullopt instead of an empty string.
  std::size_t rc = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(rc)) break;
    out.append(buf, o.pos);
  }
  return rc == 0 ? std::optional(out) : std::nullopt;
}

// The encoding is the answer's Content-Encoding, and none means a plain body. An unknown one gives
// nullopt, which equals no string, so the comparison in the calling test fails.
std::optional<std::string> decode(std::optional<std::string_view> encoding, const std::string& body) {
  if (!encoding) return body;
  if (*encoding == "gzip") return gunzip(body);
  if (*encoding == "zstd") return unzstd(body);
  return std::nullopt;
}

std::shared_ptr<Registry> registryWith(Sets sets) {
  auto registry = std::make_shared<Registry>();
  // EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a function
  // that returns one.
  EXPECT_TRUE(registry->Register(std::make_shared<SetCounts>(std::move(sets))));
  return registry;
}

http::Response serve(const http::Handler& handler, std::vector<http::Header> headers) {
  http::Request request{"GET", "/metrics", "/metrics", "", std::move(headers)};
  http::Response response;
  handler(request, response);
  return response;
}

// A nullopt request field leaves that header out, which differs from sending it empty. A nullopt
// wantEncoding demands that the answer has no Content-Encoding header.
struct Negotiation {
  std::optional<std::string> accept;
  std::optional<std::string> acceptEncoding;
  std::string_view wantType;
  std::optional<std::string_view> wantEncoding;
};

// Fallbacks are covered as well as choices: OpenMetrics is answered as text, and "br", "gzip;q=0"
// and a lone "*" leave the body uncompressed. A tie between gzip and zstd goes to gzip, while zstd
// at 0.9 beats gzip at 0.1.
const Negotiation kNegotiations[] = {
    {std::nullopt, std::nullopt, kTextType, std::nullopt},
    {"application/openmetrics-text;version=1.0.0", "gzip", kTextType, "gzip"},
    {"text/plain;escaping=allow-utf-8", "zstd",
     "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8", "zstd"},
    {PB ";encoding=delimited", "gzip, zstd",
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
     "encoding=delimited; escaping=underscores",
     "gzip"},
    {PB ";encoding=text", "br",
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
     "escaping=underscores",
     std::nullopt},
    {PB ";encoding=compact-text", "zstd;q=0.9, gzip;q=0.1",
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
     "encoding=compact-text; escaping=underscores",
     "zstd"},
    {PB ";encoding=delimited", "gzip;q=0", "application/vnd.google.protobuf; "
     "proto=io.prometheus.client.MetricFamily; encoding=delimited; escaping=underscores",
     std::nullopt},
    {"text/plain", "*", kTextType, std::nullopt},
};

std::vector<http::Header> headersOf(const Negotiation& n) {
  std::vector<http::Header> h;
  if (n.accept) h.push_back({"Accept", *n.accept});
  if (n.acceptEncoding) h.push_back({"Accept-Encoding", *n.acceptEncoding});
  return h;
}

// Unsorted, and with a quote in one name, so the text output shows both sorting and escaping.
// 120000 must be printed in full, not as 1.2e+05.
const Sets kSets = {{"zeta", 2}, {"alpha", 120000}, {"mid\"dle", 0}};

TEST(HandlerTest, AnswersTheNegotiatedFormatAndEncoding) {
  http::Handler handler = HandlerFor(registryWith(kSets));
  for (const Negotiation& n : kNegotiations) {
    SCOPED_TRACE(n.accept.value_or("-") + " / " + n.acceptEncoding.value_or("-"));
    http::Response r = serve(handler, headersOf(n));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Get("Content-Type"), n.wantType);
    EXPECT_EQ(r.Get("Content-Encoding"), n.wantEncoding);
    // The same body as without compression.
    Negotiation plain = n;
    plain.acceptEncoding.reset();
    http::Response identity = serve(handler, headersOf(plain));
    EXPECT_EQ(identity.Get("Content-Encoding"), std::nullopt);
    EXPECT_EQ(decode(r.Get("Content-Encoding"), r.Body), identity.Body);
    // Without this, two empty bodies would pass the comparison above.
    EXPECT_FALSE(identity.Body.empty());
  }
  // The loop compares answers only with each other; this pins the actual bytes once.
  http::Response text = serve(handler, {});
  EXPECT_EQ(text.Body,
            "# HELP ipset_count Number of entries in the ipset.\n"
            "# TYPE ipset_count gauge\n"
            "ipset_count{set=\"alpha\"} 120000\n"
            "ipset_count{set=\"mid\\\"dle\"} 0\n"
            "ipset_count{set=\"zeta\"} 2\n");
}

TEST(HandlerTest, EmptyRegistryAnswersAnEmptyBody) {
  auto registry = std::make_shared<Registry>();
  http::Response r = serve(HandlerFor(registry), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Get("Content-Type"), kTextType);
  // The empty body still has to be a whole gzip stream: for zero bytes gunzip returns nullopt, not
  // "".
  EXPECT_EQ(gunzip(r.Body), "");
}

TEST(HandlerTest, GatherErrorAnswers500WhateverWasNegotiated) {
  // The second "a" makes the gather fail, and the samples that were gathered are not sent either:
  // the body is the error text alone.
  http::Handler handler = HandlerFor(registryWith({{"a", 1}, {"b", 2}, {"a", 3}}));
  for (const Negotiation& n : kNegotiations) {
    http::Response r = serve(handler, headersOf(n));
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.Body,
              "An error has occurred while serving metrics:\n\n"
              "collected metric \"ipset_count\" { label:{name:\"set\" value:\"a\"} gauge:{value:3}} "
              "was collected before with the same name and label values\n");
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Get("Content-Encoding"), std::nullopt);
  }
}

TEST(HandlerTest, AcceptEncodingOnSeveralHeaderLines) {
  http::Handler handler = HandlerFor(registryWith(kSets));
  // Names match in either case and both lines count; the first line alone would give no encoding.
  http::Response r = serve(handler, {{"accept-encoding", "br"}, {"ACCEPT-ENCODING", "zstd"}});
  EXPECT_EQ(r.Get("Content-Encoding"), "zstd");
}

// The handler behind the real HTTP server, on 127.0.0.1 and a free port.
class LoopbackTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<Registry> registry) {
    // Kept as a member so that tests can also call it directly, past the server.
    handler = HandlerFor(registry);
    serving.emplace(handler);
    port = serving->Port();
    ASSERT_NE(port, 0);
  }

  http::Handler handler;
  // Declared after handler, so it is destroyed first and the server goes before the handler it was
  // given.
  std::optional<vantrel::testing::LoopbackServer> serving;
  std::uint16_t port = 0;
};

TEST_F(LoopbackTest, EveryFormatAndEncodingOverHttp) {
  start(registryWith(kSets));
  for (const Negotiation& n : kNegotiations) {
    SCOPED_TRACE(n.accept.value_or("-") + " / " + n.acceptEncoding.value_or("-"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (n.accept) headers.emplace_back("Accept", *n.accept);
    if (n.acceptEncoding) headers.emplace_back("Accept-Encoding", *n.acceptEncoding);
    auto reply = vantrel::testing::HttpRequest(port, "GET", "/metrics", headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Headers["content-type"], n.wantType);
    // Looked up with find because operator[] would insert an empty value, and a missing header
    // would then look like an empty one.
    auto ce = reply->Headers.find("content-encoding");
    std::optional<std::string_view> encoding;
    if (ce != reply->Headers.end()) encoding = ce->second;
    EXPECT_EQ(encoding, n.wantEncoding);

    Negotiation plain = n;
    plain.acceptEncoding.reset();
    EXPECT_EQ(decode(encoding, reply->Body), serve(handler, headersOf(plain)).Body);
  }
}

TEST_F(LoopbackTest, GatherErrorOverHttp) {
  start(registryWith({{"a", 1}, {"a", 2}}));
  auto reply = vantrel::testing::HttpRequest(port, "GET", "/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 500);
  EXPECT_EQ(reply->Headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(reply->Headers.count("content-encoding"), 0u);
  EXPECT_TRUE(reply->Body.starts_with("An error has occurred while serving metrics:\n\ncollected metric"))
      << reply->Body;
}

// Records what each gather told it of its request.
class Contexts : public Collector {
 public:
  struct Seen {
    std::optional<std::chrono::steady_clock::time_point> Received;
    std::chrono::steady_clock::time_point Collected;
  };
  void Describe(const DescSink&) override {}
  void Collect(const SampleSink&, const GatherContext& context) override {
    // The server may collect on a thread other than the one that calls Take, so both lock mu.
    std::lock_guard lock(mu);
    seen.push_back({context.Received, std::chrono::steady_clock::now()});
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu);
    // Leaves seen empty, so the next call returns only later gathers.
    return std::exchange(seen, {});
  }

 private:
  std::mutex mu;
  std::vector<Seen> seen;
};

// Collectors learn when the request was read; a request made by hand
// without that time tells them nothing.
TEST_F(LoopbackTest, CollectorsSeeWhenTheRequestWasRead) {
  auto contexts = std::make_shared<Contexts>();
  auto registry = std::make_shared<Registry>();
  ASSERT_TRUE(registry->Register(contexts));
  start(registry);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(vantrel::testing::HttpRequest(port, "GET", "/metrics", {}));
  // Runs after the HTTP request has been answered, so seen[0] belongs to the server's request and
  // seen[1] to the one made by hand.
  serve(handler, {});
  auto seen = contexts->Take();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].Received);
  EXPECT_GE(*seen[0].Received, sent);
  // All three times come from steady_clock in one process, so they can be ordered: sent, then
  // Received, then Collected.
  EXPECT_LE(*seen[0].Received, seen[0].Collected);
  EXPECT_FALSE(seen[1].Received);
}

}  // namespace
}  // namespace vantrel::prom
