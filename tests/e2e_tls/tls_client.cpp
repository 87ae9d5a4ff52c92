/*
 * Makes one HTTPS GET to loopback with libcurl and gathers status, headers, body and the server
 * certificate's name into a reply. Options are set on the handle first, the transfer runs, and
 * only then are the results read back from it.
 */
#include "tests/e2e_tls/tls_client.h"

#include <string>

namespace vantrel::testing {
namespace {

// curl takes any return value other than size * n as a write error and aborts the transfer. The
// data has no terminating null, so its length is passed on.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

TlsReply TlsGet(std::uint16_t port, const TlsRequest& r, const std::string& caCert, CURL* handle) {
  // Holds the handle only when the caller gave none; a caller's handle stays open, and its
  // connection with it.
  CurlPtr owned;
  if (!handle) {
    owned.reset(curl_easy_init());
    handle = owned.get();
  }
  TlsReply reply;
  std::string url = "https://127.0.0.1:" + std::to_string(port) + r.Path;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, caCert.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.Body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply.Headers);
  curl_easy_setopt(handle, CURLOPT_CERTINFO, 1L);
  if (getenv("TLS_TEST_VERBOSE")) curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  if (!r.User.empty() || !r.Password.empty()) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(handle, CURLOPT_USERNAME, r.User.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, r.Password.c_str());
  } else {
    // Options persist on a reused handle, so an earlier request's login is cleared here.
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
    curl_easy_setopt(handle, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(handle, CURLOPT_PASSWORD, nullptr);
  }
  if (!r.Cert.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLCERT, r.Cert.c_str());
    curl_easy_setopt(handle, CURLOPT_SSLKEY, r.Key.c_str());
  }
  // curl keeps the maximum version in the upper bits, so one value carries both limits, with TLS
  // 1.2 as the minimum.
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | (r.MaxVersion ? r.MaxVersion : 0));
  reply.Code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.Status);
  curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &reply.NewConnections);
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0) {
    // Entry 0 is the server's own certificate; others in the chain come after it.
    for (curl_slist* s = info->certinfo[0]; s; s = s->next) {
      std::string line = s->data;
      if (line.starts_with("Subject:")) {
        auto cn = line.find("CN = ");
        if (cn == std::string::npos) cn = line.find("CN=");
        // From "CN = localhost" this takes " localhost", and the loop below drops the leading
        // space.
        if (cn != std::string::npos) reply.ServerName = line.substr(line.find('=', cn) + 1);
        while (!reply.ServerName.empty() && reply.ServerName.front() == ' ') reply.ServerName.erase(0, 1);
      }
    }
  }
  return reply;
}

// Works without credentials even where a login is required, since a 401 also comes after the
// handshake.
std::string ServedName(std::uint16_t port, const std::string& caCert) {
  return TlsGet(port, TlsRequest{}, caCert).ServerName;
}

}  // namespace vantrel::testing
