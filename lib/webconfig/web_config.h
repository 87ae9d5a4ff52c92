#pragma once

// The web configuration file shared by Prometheus and its exporters: TLS,
// client certificates, extra response headers and basic authentication.
// Parsing checks everything the text alone decides; the TLS context builder
// checks the files it names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace vantrel::webconfig {

// A web configuration file is a few hundred bytes, and so is each file it
// names; the cap (ReadRegularFile's) keeps a wrong path, a log say, from
// being read whole.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

enum class ClientAuth {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

// Ordered: a smaller value is an older version.
enum class TlsVersion { Tls10, Tls11, Tls12, Tls13 };

struct TlsSettings {
  // Resolved against the web configuration file's folder.
  std::filesystem::path CertFile;
  std::filesystem::path KeyFile;
  std::filesystem::path ClientCaFile;  // empty when none
  ClientAuth ClientAuthType = ClientAuth::NoClientCert;
  TlsVersion MinVersion = TlsVersion::Tls12;
  TlsVersion MaxVersion = TlsVersion::Tls13;
  // OpenSSL names of the configured suites, in the configured order; empty
  // keeps OpenSSL's default list. TLS 1.3 suites are not configurable.
  std::vector<std::string> CipherSuites;
  bool PreferServerCipherSuites = true;
  // OpenSSL group names ("P-256", "X25519"); empty keeps the default.
  std::vector<std::string> Curves;
};

struct User {
  std::string Name;
  std::string Hash;  // bcrypt; never logged
};

struct WebConfig {
  std::optional<TlsSettings> Tls;  // nullopt: plain HTTP
  bool Http2 = true;               // accepted and ignored: HTTP/1.1 only
  // Set on every response; blank values are left out at parse time.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::vector<User> Users;  // empty: no authentication, sorted by name

  bool TlsOn() const { return Tls.has_value(); }
  bool AuthOn() const { return !Users.empty(); }
};

// Parses and checks a web configuration document. Relative paths in it are
// taken against baseDir. Errors are one line, placed on the document's line
// where there is one: `line 4: unknown key "foo" in tls_server_config`.
std::expected<WebConfig, Error> ParseWebConfig(std::string_view text,
                                               const std::filesystem::path& baseDir);

// The dearest bcrypt cost that passes without a warning: each step doubles
// the work, and 15 already costs seconds of CPU per check on a small machine.
inline constexpr int kMaxQuietBcryptCost = 14;
// The dearest bcrypt cost accepted at all (the format allows 31). Checks run
// one at a time and a bcrypt cannot be interrupted: at 16 one check already
// holds every other uncached login for seconds, and each step doubles it.
inline constexpr int kMaxBcryptCost = 16;

// What a configuration allows but its operator should hear of, one line
// each, naming the key: a user whose hash costs more than
// kMaxQuietBcryptCost (every uncached check waits for that user's first
// check), a user name that is empty or holds a colon (Basic authentication
// ends the user name at the first colon, so such a user never logs in).
std::vector<std::string> ConfigWarnings(const WebConfig& config);


// Whether a text is a bcrypt hash libxcrypt accepts: $2a$, $2b$ or $2y$, a
// cost of 04 to 31, 53 characters of salt and digest.
bool IsBcryptHash(std::string_view hash);
// The cost of a hash that IsBcryptHash accepts.
int BcryptCost(std::string_view hash);

// The OpenSSL name of an IANA cipher suite name for TLS 1.2 and below, as the
// Prometheus web configuration accepts them; nullopt for unknown names.
std::optional<std::string_view> OpenSslCipherName(std::string_view iana);

}  // namespace vantrel::webconfig
