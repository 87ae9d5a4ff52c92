#include "lib/prom/handler.h"

#include <chrono>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "lib/prom/compress.h"
#include "lib/prom/negotiate.h"

namespace vantrel::prom {
namespace {

std::vector<std::string_view> headerLines(const http::Request& request, std::string_view name) {
  std::vector<std::string_view> lines;
  for (const http::Header& h : request.Headers) {
    if (boost::beast::iequals({h.Name.data(), h.Name.size()}, {name.data(), name.size()})) {
      lines.push_back(h.Value);
    }
  }
  return lines;
}

}  // namespace

http::Handler HandlerFor(std::shared_ptr<Registry> registry) {
  return [registry = std::move(registry)](const http::Request& request, http::Response& response) {
    // A request made by hand without a time (a test) counts as unknown.
    GatherContext context;
    if (request.Received != std::chrono::steady_clock::time_point{}) context.Received = request.Received;
    GatherResult gathered = registry->Gather(context);
    if (gathered.Err) {
      http::Error(response,
                  "An error has occurred while serving metrics:\n\n" + gathered.Err->Message, 500);
      return;
    }
    FormatChoice format = NegotiateFormat(request.Get("Accept"));
    std::vector<std::string_view> acceptEncoding = headerLines(request, "Accept-Encoding");
    Encoding encoding = NegotiateEncoding(acceptEncoding);

    std::string body;
    for (const MetricFamily& family : gathered.Families) Encode(body, family, format.Kind);

    response.Status = 200;
    response.Set("Content-Type", format.ContentType());
    if (encoding != Encoding::Identity) {
      auto compressed = encoding == Encoding::Gzip ? Gzip(body) : Zstd(body);
      // Without a compressor the body still goes out whole, uncompressed.
      if (compressed) {
        body = std::move(*compressed);
        response.Set("Content-Encoding", EncodingName(encoding));
      }
    }
    response.Body = std::move(body);
  };
}

}  // namespace vantrel::prom
