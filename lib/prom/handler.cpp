/*
 * Answers a request by gathering the registry, encoding the families into one body in the
 * negotiated format and compressing it if the client accepts that.
 */
#include "lib/prom/handler.h"

#include <chrono>

#include "lib/prom/compress.h"
#include "lib/prom/negotiate.h"

namespace vantrel::prom {

http::Handler HandlerFor(std::shared_ptr<Registry> registry) {
  // The handler holds a share of the registry, which therefore lives at least as long as the
  // handler.
  return [registry = std::move(registry)](const http::Request& request, http::Response& response) {
    // A request made by hand without a time (a test) counts as unknown.
    GatherContext context;
    if (request.Received != std::chrono::steady_clock::time_point{}) context.Received = request.Received;
    GatherResult gathered = registry->Gather(context);
    // Tested before anything is encoded, so a gather error replaces the whole answer and families
    // gathered alongside it are not sent.
    if (gathered.Err) {
      http::Error(response,
                  "An error has occurred while serving metrics:\n\n" + gathered.Err->Message, 500);
      return;
    }
    FormatChoice format = NegotiateFormat(request.Get("Accept"));
    Encoding encoding = NegotiateEncoding(request.GetAll("Accept-Encoding"));

    std::string body;
    for (const MetricFamily& family : gathered.Families) Encode(body, family, format.Kind);

    response.Status = 200;
    response.Set("Content-Type", format.ContentType());
    if (encoding != Encoding::Identity) {
      auto compressed = encoding == Encoding::Gzip ? Gzip(body) : Zstd(body);
      // Without a compressor the body still goes out whole, uncompressed.
      if (compressed) {
        body = std::move(*compressed);
        // Set only once compression has succeeded, so the header matches the bytes sent.
        response.Set("Content-Encoding", EncodingName(encoding));
      }
    }
    response.Body = std::move(body);
  };
}

}  // namespace vantrel::prom
