// The status page's rows, its negotiation and both of its forms, from
// listings built here; the kernel and a real daemon are in the daemon test.
#include "src/server/status_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <linux/netfilter.h>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace vantrel::server {
namespace {

using namespace std::chrono_literals;

metrics::SetInfo hashSet(std::string name, std::uint64_t entries, std::uint32_t maxElem) {
  metrics::SetHeader h{.Type = "hash:ip", .MaxElem = maxElem, .MemSize = 1024, .References = 1};
  return {std::move(name), entries, h, nullptr};
}

metrics::SetInfo bitmapSet(std::string name, std::uint64_t entries, std::uint16_t portTo) {
  metrics::SetHeader h{.Type = "bitmap:port", .Port = 0, .PortTo = portTo};
  return {std::move(name), entries, h, nullptr};
}

// Fullest first, levels at and around their bounds, bitmaps without colour
// whatever their fill, sets without a capacity last.
TEST(StatusRowsTest, OrderAndLevels) {
  const std::vector<metrics::SetInfo> sets{
      hashSet("at80", 80, 100),
      {"headerless", 5, std::nullopt, nullptr},
      hashSet("empty", 0, 65536),
      bitmapSet("ports", 1023, 1023),  // 1023 of 1024: would be red
      hashSet("at95", 95, 100),
      hashSet("over95", 96, 100),
      hashSet("over80", 81, 100),
      hashSet("b-tie", 1, 10),
      hashSet("a-tie", 1, 10),
      hashSet("zero", 0, 0),  // a capacity of 0: no fill
  };
  struct Want {
    std::string name;
    std::optional<double> fill;
    FillLevel level;
  };
  const std::vector<Want> want{
      {"ports", 1023.0 / 1024, FillLevel::None}, {"over95", 0.96, FillLevel::Red},
      {"at95", 0.95, FillLevel::Amber},          {"over80", 0.81, FillLevel::Amber},
      {"at80", 0.80, FillLevel::Green},          {"a-tie", 0.1, FillLevel::Green},
      {"b-tie", 0.1, FillLevel::Green},          {"empty", 0.0, FillLevel::Green},
      {"headerless", std::nullopt, FillLevel::None}, {"zero", std::nullopt, FillLevel::None},
  };
  const auto rows = StatusRows(sets);
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rows[i].Name, want[i].name);
    EXPECT_EQ(rows[i].Fill, want[i].fill);
    EXPECT_EQ(rows[i].Level, want[i].level);
  }
  EXPECT_FALSE(rows[8].Type);  // the kernel sent no header
  EXPECT_EQ(rows[9].MaxElements, 0u);
}

TEST(PrefersJsonTest, AcceptLines) {
  struct Case {
    std::vector<std::string_view> accept;
    bool json;
  };
  const Case cases[] = {
      {{}, false},
      {{"application/json"}, true},
      {{"Application/JSON; charset=utf-8"}, true},
      {{"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}, false},  // a browser
      {{"application/json, text/html"}, false},                                      // a tie
      {{"text/html;q=0.5, application/json"}, true},
      {{"application/*"}, true},
      {{"*/*"}, false},
      {{"text/*;q=0.1, */*;q=0.9"}, true},
      {{"application/json;q=0"}, false},
      {{"application/json;q=2"}, false},  // an unusable q drops the range
      {{"application/json;q=abc, text/html;q=0.1"}, false},
      {{"text/html;q=0.2", "application/json;q=0.3"}, true},  // every Accept line counts
      {{"garbage, ,;;"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.accept.begin(), c.accept.end())));
    EXPECT_EQ(PrefersJson(c.accept), c.json);
  }
}

StatusReport reportOf(std::vector<metrics::SetInfo> sets) {
  return {.Sets = StatusRows(sets),
          .Ended = std::chrono::system_clock::time_point(1714564800123ms),
          .Duration = 1500us};
}

// The document a script reads: every field, its type, null where unknown,
// names escaped so it can be embedded in HTML.
TEST(StatusJsonTest, Documents) {
  constexpr std::string_view head =
      R"({"listing_ended_at":"2024-05-01T12:00:00.123Z","listing_duration_seconds":0.0015,)";
  struct Case {
    std::string what;
    StatusReport report;
    std::string want;
  };
  StatusReport failed = reportOf({});
  failed.Failure = "netlink: Operation not permitted";
  const Case cases[] = {
      {"no sets", reportOf({}), std::string(head) + R"("error":null,"sets":[]})" "\n"},
      {"failed listing", failed,
       std::string(head) + R"("error":"netlink: Operation not permitted","sets":[]})" "\n"},
      {"every kind of row",
       reportOf({hashSet("full", 97, 100), {"bare", 3, std::nullopt, nullptr}, bitmapSet("ports", 1, 1023)}),
       std::string(head) + R"("error":null,"sets":[)"
                           R"({"name":"full","type":"hash:ip","entries":97,"max_elements":100,"fill":0.97,)"
                           R"("level":"red","memory_bytes":1024,"references":1},)"
                           R"({"name":"ports","type":"bitmap:port","entries":1,"max_elements":1024,)"
                           R"("fill":0.0009765625,"level":null,"memory_bytes":null,"references":null},)"
                           R"({"name":"bare","type":null,"entries":3,"max_elements":null,"fill":null,)"
                           R"("level":null,"memory_bytes":null,"references":null}]})" "\n"},
      {"names escaped", reportOf({hashSet("<b>&\"x'\\", 0, 10), hashSet("bad\xff\n", 0, 10)}),
       std::string(head) + R"("error":null,"sets":[)"
                           R"({"name":"\u003cb\u003e\u0026\"x'\\","type":"hash:ip","entries":0,)"
                           R"("max_elements":10,"fill":0,"level":"green","memory_bytes":1024,"references":1},)"
                           R"({"name":"bad\ufffd\n","type":"hash:ip","entries":0,)"
                           R"("max_elements":10,"fill":0,"level":"green","memory_bytes":1024,"references":1}]})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RenderStatusJson(c.report), c.want);
  }
}

// A set name is whatever bytes the kernel took: it must never become markup.
// Nothing on the page needs a script or a style a policy could refuse.
TEST(StatusHtmlTest, EscapedAndSelfContained) {
  StatusReport report = reportOf({hashSet("<script>alert(1)</script>", 97, 100), hashSet("a\"b'c&d", 0, 10),
                                  bitmapSet("ports", 1, 1023)});
  report.Failure = "<i>why</i>";
  const std::string page = RenderStatusHtml(report, "<vantrel>");
  for (std::string_view absent : {"<script", "<style", "style=", "<i>", "<vantrel>", "a\"b"}) {
    EXPECT_EQ(page.find(absent), std::string::npos) << absent << "\n" << page;
  }
  for (std::string_view present : {
           "<meta http-equiv=\"refresh\" content=\"15\">",
           "<title>&lt;vantrel&gt; - ipsets</title>",
           "<td class=\"name\">&lt;script&gt;alert(1)&lt;/script&gt;</td>",
           "<td class=\"name\">a&quot;b&#39;c&amp;d</td>",
           "&lt;i&gt;why&lt;/i&gt;",
           "<time datetime=\"2024-05-01T12:00:00.123Z\">",
           "in 1.500 ms",
           "<tr class=\"fill-red\">",
           "value=\"0.97\">97.0 %</meter>",
           "<tr class=\"fill-none\">",
           "<progress max=\"1\" value=\"0.0009765625\">",
       }) {
    EXPECT_NE(page.find(present), std::string::npos) << present << "\n" << page;
  }
}

// Both forms carry Vary and nosniff; a failed listing answers 503 and says why.
TEST(StatusPageHandlerTest, Answers) {
  metrics::Listing ok{std::vector<metrics::SetInfo>{hashSet("s", 1, 2)}, 1ms, metrics::ListingClock::now()};
  metrics::Listing failed{std::unexpected(Error{"no permission"}), 1ms, metrics::ListingClock::now()};
  struct Case {
    const metrics::Listing* listing;
    std::optional<std::string> accept;
    int status;
    std::string contentType;
    std::string bodyHas;
  };
  const Case cases[] = {
      {&ok, std::nullopt, 200, "text/html; charset=UTF-8", "<td class=\"name\">s</td>"},
      {&ok, "application/json", 200, "application/json", "\"name\":\"s\""},
      {&failed, "application/json", 503, "application/json", "\"error\":\"no permission\""},
      {&failed, std::nullopt, 503, "text/html; charset=UTF-8", "no permission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType + " " + std::to_string(c.status));
    std::optional<metrics::ListingClock::time_point> asked;
    auto handler = StatusPageHandler("vantrel", [&](std::optional<metrics::ListingClock::time_point> arrived) {
      asked = arrived;
      return *c.listing;
    });
    http::Request request = http::NewRequest("GET", "/sets");
    request.Received = metrics::ListingClock::now() - 5s;
    if (c.accept) request.Headers.push_back({"Accept", *c.accept});
    http::Response response;
    handler(request, response);
    EXPECT_EQ(asked, request.Received);  // shared listings are judged by when the request came in
    EXPECT_EQ(response.Status, c.status);
    EXPECT_EQ(response.Get("Content-Type"), c.contentType);
    EXPECT_EQ(response.Get("Vary"), "Accept");
    EXPECT_EQ(response.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(response.Body.find(c.bodyHas), std::string::npos) << response.Body;
  }
}

// The listing's end goes onto the wall clock by how long ago it ended.
TEST(StatusReportTest, EndOnTheWallClock) {
  const auto steadyNow = metrics::ListingClock::now();
  const auto wallNow = std::chrono::system_clock::time_point(1714564800s);
  metrics::Listing listing{std::vector<metrics::SetInfo>{}, 2ms, steadyNow - 3s};
  const StatusReport report = MakeStatusReport(listing, steadyNow, wallNow);
  EXPECT_EQ(report.Ended, wallNow - 3s);
  EXPECT_EQ(report.Duration, 2ms);
  EXPECT_FALSE(report.Failure);
}

nftables::SetCount nftSet(std::uint8_t family, std::string table, std::string name, std::uint64_t elements,
                          std::optional<std::uint32_t> size) {
  nftables::SetRecord r{.Family = family, .Table = std::move(table), .Name = std::move(name), .Size = size};
  r.Typeof = "ipv4_addr";
  return {std::move(r), elements, nullptr};
}

// The nftables sets go beside the ipsets in both forms, fullest first; a
// failed nftables listing is told and fails nothing; without nftables
// (off, or absent under auto) neither form names it.
TEST(StatusNftablesTest, BesideTheIPSets) {
  const auto now = metrics::ListingClock::now();
  const metrics::Listing ipsets{std::vector<metrics::SetInfo>{hashSet("s", 1, 2)}, 1ms, now};
  nftables::Listing ok{.Sets = std::vector<nftables::SetCount>{nftSet(NFPROTO_INET, "filter", "open", 5, {}),
                                                               nftSet(NFPROTO_IPV4, "t", "<b>", 97, 100),
                                                               nftSet(NFPROTO_IPV6, "t", "half", 50, 100)}};
  nftables::Listing failed{.Sets = std::unexpected(Error{"nftables: Operation not permitted"})};
  nftables::Listing absent{.Sets = std::vector<nftables::SetCount>{}, .Absent = true};

  const StatusReport report = MakeStatusReport(ipsets, now, std::chrono::system_clock::now(), &ok);
  ASSERT_TRUE(report.Nftables);
  std::vector<std::string> order;
  for (const NftSetStatus& row : report.Nftables->Sets) order.push_back(row.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"<b>", "half", "open"}));
  const std::string json = RenderStatusJson(report);
  EXPECT_NE(json.find(R"("nftables_error":null,"nftables_sets":[)"
                      R"({"family":"ip","table":"t","name":"\u003cb\u003e","type":"ipv4_addr","elements":97,)"
                      R"("max_elements":100,"fill":0.97,"level":"red"},)"
                      R"({"family":"ip6","table":"t","name":"half","type":"ipv4_addr","elements":50,)"
                      R"("max_elements":100,"fill":0.5,"level":"green"},)"
                      R"({"family":"inet","table":"filter","name":"open","type":"ipv4_addr","elements":5,)"
                      R"("max_elements":null,"fill":null,"level":null}]})" "\n"),
            std::string::npos)
      << json;
  const std::string page = RenderStatusHtml(report, "vantrel");
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  for (std::string_view present : {"<h2>nftables sets</h2>",
                                   "<td>ip</td><td>t</td><td class=\"name\">&lt;b&gt;</td><td>ipv4_addr</td>"
                                   "<td>97</td><td>100</td>",
                                   "<td class=\"name\">open</td><td>ipv4_addr</td><td>5</td><td>-</td><td>-</td>",
                                   "4 sets, fullest first"}) {
    EXPECT_NE(page.find(present), std::string::npos) << present << "\n" << page;
  }

  const StatusReport broken = MakeStatusReport(ipsets, now, std::chrono::system_clock::now(), &failed);
  EXPECT_NE(RenderStatusJson(broken).find(R"("nftables_error":"nftables: Operation not permitted","nftables_sets":[])"),
            std::string::npos);
  EXPECT_NE(RenderStatusHtml(broken, "vantrel").find("The nftables listing failed:</strong> nftables: Operation"),
            std::string::npos);
  auto handler = StatusPageHandler(
      "vantrel", [&](std::optional<metrics::ListingClock::time_point>) { return ipsets; },
      [&](std::optional<metrics::ListingClock::time_point>) {
        return std::make_shared<const nftables::Listing>(failed);
      });
  http::Response response;
  handler(http::NewRequest("GET", "/sets"), response);
  EXPECT_EQ(response.Status, 200);  // the ipsets were listed

  for (const nftables::Listing* none : std::vector<const nftables::Listing*>{nullptr, &absent}) {
    const StatusReport plain = MakeStatusReport(ipsets, now, std::chrono::system_clock::now(), none);
    EXPECT_EQ(RenderStatusJson(plain).find("nftables"), std::string::npos);
    EXPECT_EQ(RenderStatusHtml(plain, "vantrel").find("nftables"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::server
