// Any Accept and Accept-Encoding text gets an answer: a known Content-Type,
// a known encoding, and a whole body from the exposition handler. Input: the
// Accept header, a NUL byte, then Accept-Encoding header lines split at '\n'.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/prom/handler.h"
#include "lib/prom/negotiate.h"

namespace {

using namespace vantrel;

// Yields one fixed gauge sample, ipset_count with set="blocklist" and value 42, so the body
// checked at the end has something to carry whichever format is negotiated.
class OneSet : public prom::Collector {
 public:
  void Describe(const prom::DescSink&) override {}
  void Collect(const prom::SampleSink& sink, const prom::GatherContext&) override {
    if (auto s = prom::NewConstMetric(desc, prom::ValueType::Gauge, 42, {"blocklist"})) sink(*s);
  }

 private:
  std::shared_ptr<const prom::Desc> desc = prom::NewDesc("ipset_count", "entries", {"set"});
};

const http::Handler& handler() {
  // Built on the first input and reused for later ones; the registry lives on through the shared
  // pointer given to HandlerFor.
  static const http::Handler h = [] {
    auto registry = std::make_shared<prom::Registry>();
    (void)registry->Register(std::make_shared<OneSet>());
    return prom::HandlerFor(registry);
  }();
  return h;
}

bool knownContentType(std::string_view ct) {
  // Only the start is compared, because the text after "escaping=" or "encoding=" depends on what
  // was negotiated.
  for (std::string_view base :
       {"text/plain; version=0.0.4; charset=utf-8; escaping=",
        "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="}) {
    if (ct.starts_with(base)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  // Without a NUL, nul is npos and the whole input becomes Accept; lines then stays empty and the
  // request has no Accept-Encoding header.
  std::string_view accept = input.substr(0, nul);
  std::vector<std::string_view> lines;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    while (true) {
      std::size_t nl = rest.find('\n');
      // Empty lines are kept: "gzip", two newlines and "br" give three entries, and a NUL as the
      // last byte gives one empty entry.
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }

  prom::FormatChoice format = prom::NegotiateFormat(accept);
  if (!knownContentType(format.ContentType())) __builtin_trap();
  prom::Encoding encoding = prom::NegotiateEncoding(lines);

  http::Request request{
      .Method = "GET", .Target = "/metrics", .Path = "/metrics", .Headers = {{"Accept", std::string(accept)}}};
  // One header per line, so the handler negotiates over the same list that NegotiateEncoding was
  // given above.
  for (std::string_view l : lines) request.Headers.push_back({"Accept-Encoding", std::string(l)});
  http::Response response;
  handler()(request, response);
  if (response.Status != 200 || response.Body.empty()) __builtin_trap();
  if (response.Get("Content-Type") != format.ContentType()) __builtin_trap();
  auto ce = response.Get("Content-Encoding");
  // Identity must leave the header out. For another encoding an absent header compares unequal to
  // the name, so it traps just as a wrong one does.
  if (encoding == prom::Encoding::Identity ? ce.has_value() : ce != prom::EncodingName(encoding)) {
    __builtin_trap();
  }
  return 0;
}
