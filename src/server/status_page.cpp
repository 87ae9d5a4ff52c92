/*
 * Serves a page that shows how full the kernel's ipsets and nftables sets are, as HTML or JSON.
 * For each request the handler fetches the listings, MakeStatusReport turns them into sorted rows
 * with fill and level, and the Accept header decides which renderer writes the body. Both
 * renderers work from the same report, so they agree on order, levels and failures. Values that
 * are not known stay empty optionals up to the renderers, which show them as a dash or as null.
 * The functions share no mutable state; the handler holds only its name and the two listing
 * functions.
 */
#include "src/server/status_page.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/base/text.h"

namespace vantrel::server {
namespace {

// Both limits are exclusive: a fill of exactly kAmberAbove is still green, and exactly kRedAbove
// is amber. The bitmap test comes first, so even a full bitmap has no level.
FillLevel levelOf(double fill, std::string_view type) {
  if (type.starts_with("bitmap:")) return FillLevel::None;
  if (fill > kRedAbove) return FillLevel::Red;
  if (fill > kAmberAbove) return FillLevel::Amber;
  return FillLevel::Green;
}

// None leaves the switch and gives "none", which the HTML uses in the row class; the JSON turns it
// into null before it gets here.
std::string_view levelName(FillLevel level) {
  switch (level) {
    case FillLevel::Green: return "green";
    case FillLevel::Amber: return "amber";
    case FillLevel::Red: return "red";
    case FillLevel::None: break;
  }
  return "none";
}

// Text for an HTML element or a quoted attribute: the five markup
// characters as references, invalid UTF-8 as U+FFFD (a set name is any
// bytes the kernel took).
void appendHtml(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    // n is the byte length of the character at i, and 0 means the bytes there are not valid UTF-8.
    // Then one byte is skipped for one replacement mark, so the loop moves on and picks up again
    // at the next valid character.
    const std::size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.append(text.substr(i, n));
    }
    i += n;
  }
}

std::string html(std::string_view text) {
  std::string out;
  appendHtml(out, text);
  return out;
}

// "2024-05-01T12:00:00.123Z".
std::string utcText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The seconds come from the already floored milliseconds, so both parts belong to the same
  // instant: 1.2345 s after the epoch gives second 1 and fraction 234.
  const auto ms = floor<milliseconds>(t.time_since_epoch());
  const time_t secs = static_cast<time_t>(floor<seconds>(ms).count());
  struct tm parts {};
  gmtime_r(&secs, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms.count() % 1000);
}

// Divides by 1024 until the value is below 1024 or the units run out: 1536 gives "1.5 KiB",
// 1048576 gives "1.0 MiB", and 2 TiB stays "2048.0 GiB".
std::string bytesText(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::string_view unit = "KiB";
  for (std::string_view next : {"MiB", "GiB"}) {
    if (value < 1024) break;
    value /= 1024;
    unit = next;
  }
  return fmt::format("{:.1f} {}", value, unit);
}

// One media range of an Accept line: its type, subtype and q (nullopt when
// the q value is unusable, which drops the range).
struct MediaRange {
  std::string type, subtype;
  std::optional<double> q = 1.0;
};

std::optional<double> parseQ(std::string_view text) {
  double q = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The number must fill the whole text, so "0.5x" is refused. The range test is written as a
  // negation so that NaN, which from_chars can read, fails it too.
  if (ec != std::errc() || end != text.data() + text.size() || !(q >= 0 && q <= 1)) return std::nullopt;
  return q;
}

// "Text/HTML;level=1;q=0.5" gives text, html and 0.5: names are lowered, and parameters other than
// q are ignored. Text without a slash, or with an empty side, is no range at all.
std::optional<MediaRange> parseRange(std::string_view text) {
  std::size_t semi = text.find(';');
  std::string_view media = TrimSpace(text.substr(0, semi));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MediaRange range{ToLower(TrimSpace(media.substr(0, slash))), ToLower(TrimSpace(media.substr(slash + 1)))};
  if (range.type.empty() || range.subtype.empty()) return std::nullopt;
  while (semi != std::string_view::npos) {
    // semi is an index into what is left of text, so each pass cuts through that semicolon before
    // looking for the next. When none follows, substr takes the rest and the loop ends after this
    // parameter.
    text.remove_prefix(semi + 1);
    semi = text.find(';');
    std::string_view param = TrimSpace(text.substr(0, semi));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || ToLower(TrimSpace(param.substr(0, eq))) != "q") continue;
    // A repeated q replaces the earlier one, and an unusable one leaves nullopt, which makes
    // PrefersJson drop the range.
    range.q = parseQ(TrimSpace(param.substr(eq + 1)));
  }
  return range;
}

// The q the ranges give type/subtype: that of the most specific range that
// matches it, 0 when none does.
double qualityOf(const std::vector<MediaRange>& ranges, std::string_view type, std::string_view subtype) {
  int best = -1;
  double q = 0;
  for (const MediaRange& r : ranges) {
    int specificity = -1;
    if (r.type == type && r.subtype == subtype) {
      specificity = 2;
    } else if (r.type == type && r.subtype == "*") {
      specificity = 1;
    } else if (r.type == "*" && r.subtype == "*") {
      specificity = 0;
    }
    if (specificity > best) {
      best = specificity;
      // Needs ranges that have a q; PrefersJson keeps no others.
      q = *r.q;
    }
  }
  return q;
}

std::string numberOrNull(const std::optional<std::uint64_t>& v) { return v ? fmt::format("{}", *v) : "null"; }

void appendStringOrNull(std::string& out, std::optional<std::string_view> text) {
  if (text) {
    AppendJsonString(out, *text);
  } else {
    out += "null";
  }
}

// A bitmap's level is none: null in JSON.
std::optional<std::string_view> levelOrNone(FillLevel level) {
  // Lets appendStringOrNull write null instead of the word "none".
  if (level == FillLevel::None) return std::nullopt;
  return levelName(level);
}

// Fill is a fraction, so the element's value goes unscaled against a max of 1, while the text is a
// percentage: 0.825 reads "82.5 %". The text appears inside the element as the fallback for
// browsers that cannot draw it, and again beside it.
std::string fillCell(const std::optional<double>& fill, FillLevel level) {
  if (!fill) return "-";
  const std::string percent = fmt::format("{:.1f} %", *fill * 100);
  // The meter's regions are the levels: at or below low is optimum
  // (green), up to high suboptimal (amber), above high red. A bitmap gets
  // a plain progress bar: its range is not a limit that fills up.
  return level == FillLevel::None
             ? fmt::format("<progress max=\"1\" value=\"{0}\">{1}</progress> {1}", *fill, percent)
             : fmt::format("<meter min=\"0\" max=\"1\" low=\"{0}\" high=\"{1}\" optimum=\"0\" "
                           "value=\"{2}\">{3}</meter> {3}",
                           kAmberAbove, kRedAbove, *fill, percent);
}

// The nftables sets, as a second table under their own heading.
void appendNftHtml(std::string& out, const NftStatus& nft) {
  // Appends to the same string as the += lines, so the two ways of writing can be mixed and keep
  // their order.
  auto put = std::back_inserter(out);
  out += "\t<h2>nftables sets</h2>\n";
  if (nft.Failure) {
    fmt::format_to(put, "\t<p id=\"nftables-failure\"><strong>The nftables listing failed:</strong> {}</p>\n",
                   html(*nft.Failure));
  }
  out +=
      "\t<table id=\"nftables-sets\">\n"
      "\t\t<thead><tr><th>Family</th><th>Table</th><th>Set</th><th>Type</th><th>Elements</th><th>Size</th>"
      "<th>Fill</th></tr></thead>\n"
      "\t\t<tbody>\n";
  // After a failed listing there are no rows, and the table shows its heading alone below the
  // failure text.
  for (const NftSetStatus& set : nft.Sets) {
    // The names and the type go through html, since they are put straight into markup; the counts
    // are plain numbers.
    fmt::format_to(put,
                   "\t\t\t<tr class=\"fill-{}\"><td>{}</td><td>{}</td><td class=\"name\">{}</td><td>{}</td>"
                   "<td>{}</td><td>{}</td><td>{}</td></tr>\n",
                   levelName(set.Level), html(set.Family), html(set.Table), html(set.Name), html(set.Type),
                   set.Elements, set.MaxElements ? fmt::format("{}", *set.MaxElements) : "-",
                   fillCell(set.Fill, set.Level));
  }
  out += "\t\t</tbody>\n\t</table>\n";
}

}  // namespace

// Makes one row for each set, then sorts the fullest first. A set without a header keeps just its
// name and entry count, so its other columns stay unknown instead of showing a made-up zero.
std::vector<SetStatus> StatusRows(const std::vector<metrics::SetInfo>& sets) {
  std::vector<SetStatus> rows;
  rows.reserve(sets.size());
  for (const metrics::SetInfo& set : sets) {
    SetStatus row{.Name = set.Name, .Entries = set.Entries};
    if (set.Header) {
      const metrics::SetHeader& h = *set.Header;
      // An empty type stays unset, so it shows as a dash or null and not as a blank.
      if (!h.Type.empty()) row.Type = h.Type;
      row.MaxElements = metrics::MaxElements(h);
      // A capacity of 0 fills nothing: shown, but without a fill.
      if (row.MaxElements && *row.MaxElements > 0) {
        // Converted before dividing, as integer division would turn 50 of 200 into 0 instead of
        // 0.25.
        row.Fill = static_cast<double>(set.Entries) / static_cast<double>(*row.MaxElements);
        row.Level = levelOf(*row.Fill, h.Type);
      }
      row.MemoryBytes = h.MemSize;
      row.References = h.References;
    }
    rows.push_back(std::move(row));
  }
  std::ranges::sort(rows, [](const SetStatus& a, const SetStatus& b) {
    // Rows with a fill come before those without. Past this line both have one or both lack one,
    // which is why the next test looks at a alone. Fills of 0.9, 0.5 and none sort in that order,
    // and equal fills go by name, so the order does not depend on the listing's.
    if (a.Fill.has_value() != b.Fill.has_value()) return a.Fill.has_value();
    if (a.Fill && *a.Fill != *b.Fill) return *a.Fill > *b.Fill;
    return a.Name < b.Name;
  });
  return rows;
}

std::vector<NftSetStatus> NftStatusRows(const std::vector<nftables::SetCount>& sets) {
  std::vector<NftSetStatus> rows;
  rows.reserve(sets.size());
  for (const nftables::SetCount& s : sets) {
    NftSetStatus row{.Family = std::string(nftables::FamilyName(s.Set.Family)),
                     .Table = s.Set.Table,
                     .Name = s.Set.Name,
                     .Type = nftables::KeyTypeName(s.Set),
                     .Elements = s.Elements};
    // Without a declared size there is no capacity, so the row gets no fill and sorts behind those
    // that have one.
    if (s.Set.Size) row.MaxElements = *s.Set.Size;
    if (row.MaxElements && *row.MaxElements > 0) {
      row.Fill = static_cast<double>(s.Elements) / static_cast<double>(*row.MaxElements);
      // The empty type never matches the bitmap prefix, so a set with a fill gets a colour here.
      row.Level = levelOf(*row.Fill, "");
    }
    rows.push_back(std::move(row));
  }
  std::ranges::sort(rows, [](const NftSetStatus& a, const NftSetStatus& b) {
    if (a.Fill.has_value() != b.Fill.has_value()) return a.Fill.has_value();
    if (a.Fill && *a.Fill != *b.Fill) return *a.Fill > *b.Fill;
    // The name alone may repeat in another table or family, so ties are settled by all three.
    return std::tie(a.Family, a.Table, a.Name) < std::tie(b.Family, b.Table, b.Name);
  });
  return rows;
}

// Expects steadyNow and wallNow to be read at about the same moment, since the age measured on one
// clock is subtracted from the other.
StatusReport MakeStatusReport(const metrics::Listing& listing, metrics::ListingClock::time_point steadyNow,
                              std::chrono::system_clock::time_point wallNow, const nftables::Listing* nft) {
  StatusReport report;
  // The listing's end is on the steady clock, which has no calendar date. Its age is taken there
  // and subtracted from the wall time: ended 3 s ago at 12:00:10 gives 12:00:07. A negative age
  // becomes zero, so the page never dates a listing after wallNow.
  const auto ago = std::max(steadyNow - listing.Ended, metrics::ListingClock::duration::zero());
  report.Ended = wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
  report.Duration = listing.Duration;
  if (listing.Sets) {
    report.Sets = StatusRows(*listing.Sets);
  } else {
    report.Failure = listing.Sets.error().Message;
  }
  // A null or absent listing leaves Nftables unset and both renderers drop that part. A failed one
  // still creates it, holding the reason and no sets.
  if (nft && !nft->Absent) {
    report.Nftables.emplace();
    if (nft->Sets) {
      report.Nftables->Sets = NftStatusRows(*nft->Sets);
    } else {
      report.Nftables->Failure = nft->Sets.error().Message;
    }
  }
  return report;
}

bool PrefersJson(const std::vector<std::string_view>& accept) {
  std::vector<MediaRange> ranges;
  for (std::string_view line : accept) {
    // Each header line may hold several ranges separated by commas; the ranges of all lines are
    // judged together.
    while (!line.empty()) {
      const std::size_t comma = line.find(',');
      if (auto range = parseRange(line.substr(0, comma)); range && range->q) ranges.push_back(std::move(*range));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  if (ranges.empty()) return false;
  return qualityOf(ranges, "application", "json") > qualityOf(ranges, "text", "html");
}

std::string RenderStatusHtml(const StatusReport& report, std::string_view name) {
  std::string out;
  auto put = std::back_inserter(out);
  fmt::format_to(put,
                 "<!DOCTYPE html>\n"
                 "<html lang=\"en\">\n"
                 "<head>\n"
                 "\t<meta charset=\"UTF-8\">\n"
                 "\t<meta http-equiv=\"refresh\" content=\"15\">\n"
                 "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
                 "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
                 "\t<title>{0} - ipsets</title>\n"
                 "</head>\n"
                 "<body>\n"
                 "\t<h1>ipsets</h1>\n"
                 "\t<p id=\"listing\">Listed at <time datetime=\"{1}\">{1}</time> in {2:.3f} ms.</p>\n",
                 html(name), utcText(report.Ended),
                 std::chrono::duration<double, std::milli>(report.Duration).count());
  // A failure does not end the page: the table follows without rows, and the nftables part can
  // still be filled.
  if (report.Failure) {
    fmt::format_to(put, "\t<p id=\"failure\"><strong>The kernel listing failed:</strong> {}</p>\n",
                   html(*report.Failure));
  }
  out +=
      "\t<table id=\"sets\">\n"
      "\t\t<thead><tr><th>Set</th><th>Type</th><th>Entries</th><th>Capacity</th><th>Fill</th>"
      "<th>Memory</th><th>References</th></tr></thead>\n"
      "\t\t<tbody>\n";
  for (const SetStatus& set : report.Sets) {
    const std::string fill = fillCell(set.Fill, set.Level);
    fmt::format_to(put,
                   "\t\t\t<tr class=\"fill-{}\"><td class=\"name\">{}</td><td>{}</td><td>{}</td><td>{}</td>"
                   "<td>{}</td><td>{}</td><td>{}</td></tr>\n",
                   levelName(set.Level), html(set.Name), set.Type ? html(*set.Type) : "-", set.Entries,
                   set.MaxElements ? fmt::format("{}", *set.MaxElements) : "-", fill,
                   set.MemoryBytes ? bytesText(*set.MemoryBytes) : "-",
                   set.References ? fmt::format("{}", *set.References) : "-");
  }
  out += "\t\t</tbody>\n\t</table>\n";
  if (report.Nftables) appendNftHtml(out, *report.Nftables);
  // Counts both tables: 3 ipsets and 2 nftables sets read "5 sets".
  fmt::format_to(put,
                 "\t<p>{} sets, fullest first. This page refreshes itself every 15 seconds. "
                 "<a href=\"/\">{}</a></p>\n"
                 "</body>\n"
                 "</html>\n",
                 report.Sets.size() + (report.Nftables ? report.Nftables->Sets.size() : 0), html(name));
  return out;
}

// The error key is present on success too, as null, and so are the unknown values of a set. The
// two nftables keys appear only when the report has that part, so a reader can tell "not there"
// from "there but empty".
std::string RenderStatusJson(const StatusReport& report) {
  std::string out = "{\"listing_ended_at\":";
  auto put = std::back_inserter(out);
  AppendJsonString(out, utcText(report.Ended));
  fmt::format_to(put, ",\"listing_duration_seconds\":{},\"error\":",
                 std::chrono::duration<double>(report.Duration).count());
  appendStringOrNull(out, report.Failure);
  out += ",\"sets\":[";
  for (const SetStatus& set : report.Sets) {
    // The text ends in '[' only before the first element, since each element closes with a brace;
    // so a comma goes before the second and later ones.
    if (out.back() != '[') out += ',';
    out += "{\"name\":";
    AppendJsonString(out, set.Name);
    out += ",\"type\":";
    appendStringOrNull(out, set.Type);
    fmt::format_to(put, ",\"entries\":{},\"max_elements\":{},\"fill\":{},\"level\":", set.Entries,
                   numberOrNull(set.MaxElements), set.Fill ? fmt::format("{}", *set.Fill) : "null");
    appendStringOrNull(out, levelOrNone(set.Level));
    // The last two braces of the format are one escaped brace, which closes the set's object.
    fmt::format_to(put, ",\"memory_bytes\":{},\"references\":{}}}", numberOrNull(set.MemoryBytes),
                   numberOrNull(set.References));
  }
  out += "]";
  if (report.Nftables) {
    out += ",\"nftables_error\":";
    appendStringOrNull(out, report.Nftables->Failure);
    out += ",\"nftables_sets\":[";
    for (const NftSetStatus& set : report.Nftables->Sets) {
      if (out.back() != '[') out += ',';
      out += "{\"family\":";
      AppendJsonString(out, set.Family);
      out += ",\"table\":";
      AppendJsonString(out, set.Table);
      out += ",\"name\":";
      AppendJsonString(out, set.Name);
      out += ",\"type\":";
      AppendJsonString(out, set.Type);
      fmt::format_to(put, ",\"elements\":{},\"max_elements\":{},\"fill\":{},\"level\":", set.Elements,
                     numberOrNull(set.MaxElements), set.Fill ? fmt::format("{}", *set.Fill) : "null");
      appendStringOrNull(out, levelOrNone(set.Level));
      out += '}';
    }
    out += "]";
  }
  out += "}\n";
  return out;
}

// The returned handler owns the name and both functions. The nftables function may be empty, and
// then the page has no nftables part; list is called without a check and must be set.
http::Handler StatusPageHandler(std::string name, AdmittedSets list, AdmittedNftables nftables) {
  return [name = std::move(name), list = std::move(list), nftables = std::move(nftables)](
             const http::Request& request, http::Response& response) {
    // Timed from when the request came in, as a scrape is, so page loads
    // and scrapes share listings under one rule.
    const metrics::Listing listing = list(request.Received);
    // Held until the response is written, because MakeStatusReport gets only the bare pointer.
    const std::shared_ptr<const nftables::Listing> nft = nftables ? nftables(request.Received) : nullptr;
    const StatusReport report =
        MakeStatusReport(listing, metrics::ListingClock::now(), std::chrono::system_clock::now(), nft.get());
    if (PrefersJson(request.GetAll("Accept"))) {
      response.Set("Content-Type", "application/json");
      response.Body = RenderStatusJson(report);
    } else {
      response.Set("Content-Type", "text/html; charset=UTF-8");
      response.Body = RenderStatusHtml(report, name);
    }
    // One address answers in two formats, so a cache must keep them apart by the Accept header.
    response.Set("Vary", "Accept");
    response.Set("X-Content-Type-Options", "nosniff");
    // Only a failed ipset listing gives 503, and the body still carries the reason. An nftables
    // failure shows in the page but leaves the status at 200.
    response.Status = report.Failure ? 503 : 200;
  };
}

}  // namespace vantrel::server
