// Path canonicalisation and route matching on arbitrary targets: no crash,
// a canonical path is a fixed point, and a redirect always leads to a target
// that is not redirected again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/http/mux.h"

namespace {

using vantrel::http::Mux;
using vantrel::http::Request;
using vantrel::http::Response;

Mux& table() {
  static Mux* mux = [] {
    auto* m = new Mux;
    for (const char* pattern : {"/metrics", "/healthz", "/", "/favicon.ico", "/a/", "/a/b/"}) {
      (void)m->Handle(pattern, [](const Request&, Response& response) { response.Body = "hit"; });
    }
    return m;
  }();
  return *mux;
}

Request requestFor(std::string method, std::string target) {
  return vantrel::http::NewRequest(std::move(method), std::move(target));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string clean = vantrel::http::CleanPath(input);
  if (clean.empty() || clean.front() != '/' || vantrel::http::CleanPath(clean) != clean) std::abort();

  Response response;
  table().ServeHTTP(requestFor("GET", input), response);
  if (response.Status == 301) {
    auto location = response.Get("Location");
    if (!location) std::abort();
    Response again;
    table().ServeHTTP(requestFor("GET", std::string(*location)), again);
    if (again.Status == 301) std::abort();
  }
  Response connect;
  table().ServeHTTP(requestFor("CONNECT", input), connect);
  return 0;
}
