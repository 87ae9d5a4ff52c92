#pragma once

// Builds the OpenSSL context that TLS connections are made from, out of the
// tls_server_config of a web configuration.

#include <utility>  // before Asio, for GCC 12

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/webconfig/web_config.h"

namespace vantrel::webconfig {

using TlsContext = boost::asio::ssl::context;

// Reads the certificate chain, the key and the CA file, checks that the key
// matches the certificate, and applies versions, suites, curves and the
// client-certificate mode. A minimum below TLS 1.2 lowers OpenSSL's security
// level to 0 for this context, as OpenSSL 3 allows TLS 1.0 and 1.1 only
// there. Connections keep the context alive while they use it.
std::expected<std::shared_ptr<TlsContext>, Error> NewTlsContext(const TlsSettings& settings);

// A warning when the context's server certificate has expired or is not yet
// valid ("server certificate <path> expired at <time>"); nothing otherwise.
std::optional<std::string> CertificateTimeWarning(TlsContext& context, const std::filesystem::path& certFile);

// When the context's server certificate stops being valid, in seconds since
// the Unix epoch; nullopt without a certificate.
std::optional<std::int64_t> CertificateNotAfter(TlsContext& context);

}  // namespace vantrel::webconfig
