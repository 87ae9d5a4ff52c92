#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/c_ptr.h"
#include "tests/support/pki.h"

namespace vantrel::testing {

struct TlsRequest {
  std::string Path = "/healthz";
  std::string User;      // with Password: basic authentication
  std::string Password;
  std::string Cert, Key;  // a client certificate
  long MaxVersion = 0;    // CURL_SSLVERSION_MAX_*; 0: any
};

struct TlsReply {
  CURLcode Code = CURLE_OK;  // not OK: no answer (refused handshake, closed)
  long Status = 0;
  std::string Headers;  // the raw header block
  std::string Body;
  std::string ServerName;  // the certificate's subject CN
  long NewConnections = 0;
};

using CurlPtr = CPtr<CURL, curl_easy_cleanup>;

// GET https://127.0.0.1:port<path>, trusting only caCert. Pass the same
// handle again to reuse its kept-alive connection.
TlsReply TlsGet(std::uint16_t port, const TlsRequest& request, const std::string& caCert,
                CURL* handle = nullptr);

// The subject CN of the certificate a fresh connection is served with.
std::string ServedName(std::uint16_t port, const std::string& caCert);

}  // namespace vantrel::testing
