/*
 * Builds an OpenSSL server context from the TLS settings and reads the certificate's dates back
 * out of it. NewTlsContext works in order: versions and security level, ciphers and groups,
 * certificate, key, client CAs, then the verify mode; the key has to follow the certificate it is
 * matched against. The helpers read each PEM file into memory and parse it there. OpenSSL reports
 * errors in a queue per thread, which the helpers clear after a failure so that a leftover is not
 * taken for a later call's error. The first error drops the half-built context.
 */
#include "lib/webconfig/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "lib/base/c_ptr.h"
#include "lib/base/read_file.h"

namespace vantrel::webconfig {
namespace {

using BioPtr = CPtr<BIO, BIO_free>;
using X509Ptr = CPtr<X509, X509_free>;
using PkeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;

// The reason of OpenSSL's latest error, and an empty queue afterwards.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("OpenSSL error {:#x}", code);
}

Error fileError(std::string_view key, const std::filesystem::path& path, std::string_view what) {
  return Error{fmt::format("{} {}: {}", key, path.string(), what)};
}

// Never prompts on a terminal: an encrypted key is an error.
int noPassword(char*, int, int, void*) { return -1; }

// The modes that ask for a certificate without judging it.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

int protocolVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::Tls10: return TLS1_VERSION;
    case TlsVersion::Tls11: return TLS1_1_VERSION;
    case TlsVersion::Tls12: return TLS1_2_VERSION;
    case TlsVersion::Tls13: return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

// key is the setting's name and only leads the error text. The whole file is copied into the BIO,
// so a caller can read block after block without going back to the disk.
std::expected<BioPtr, Error> readPem(std::string_view key, const std::filesystem::path& path) {
  auto data = ReadRegularFile(path.string(), kMaxFileBytes);
  if (!data) return std::unexpected(Error{fmt::format("{}: {}", key, data.error().Message), data.error().Errno});
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), data->data(), static_cast<int>(data->size())) != static_cast<int>(data->size())) {
    return std::unexpected(fileError(key, path, opensslReason()));
  }
  return bio;
}

// The first certificate in the file is the server's own, those after it are its chain. The leaf
// must be set first, because chain certificates are attached to the context's current certificate.
// OpenSSL takes its own reference to the leaf, so X509Ptr still frees ours.
std::expected<void, Error> useCertificateChain(SSL_CTX* ctx, const std::filesystem::path& path) {
  auto bio = readPem("cert_file", path);
  if (!bio) return std::unexpected(bio.error());
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio->get(), nullptr, noPassword, nullptr));
  if (!leaf) return std::unexpected(fileError("cert_file", path, "no PEM certificate: " + opensslReason()));
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return std::unexpected(fileError("cert_file", path, opensslReason()));
  }
  SSL_CTX_clear_chain_certs(ctx);
  // With a leaf and one intermediate in the file, the first pass adds the intermediate and the
  // second finds no further block and stops.
  for (;;) {
    X509Ptr next(PEM_read_bio_X509(bio->get(), nullptr, noPassword, nullptr));
    if (!next) break;
    // add0 takes ownership only on success.
    if (SSL_CTX_add0_chain_cert(ctx, next.get()) != 1) {
      return std::unexpected(fileError("cert_file", path, opensslReason()));
    }
    next.release();
  }
  // The loop ends on "no start line" at the end of the file; anything else
  // is a damaged certificate.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return std::unexpected(fileError("cert_file", path, opensslReason()));
  }
  // The expected end of the file leaves its error in the queue, where a later SSL_get_error on
  // this thread could take it for a failure of its own.
  ERR_clear_error();
  return {};
}

std::expected<void, Error> usePrivateKey(SSL_CTX* ctx, const std::filesystem::path& path) {
  auto bio = readPem("key_file", path);
  if (!bio) return std::unexpected(bio.error());
  PkeyPtr key(PEM_read_bio_PrivateKey(bio->get(), nullptr, noPassword, nullptr));
  if (!key) {
    ERR_clear_error();  // OpenSSL's reasons here ("unsupported") mislead more than they tell
    return std::unexpected(
        fileError("key_file", path, "not an unencrypted PEM private key"));
  }
  // With the certificate already in the context, this call compares the two when they are of the
  // same type.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(fileError("key_file", path, "the key does not match the certificate"));
  }
  // A key of another type, say EC with an RSA certificate, goes into a slot of its own and passes
  // the call above; this one finds that it has no matching certificate.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return std::unexpected(fileError("key_file", path, "the key does not match the certificate"));
  }
  return {};
}

// Fills the store that client certificates are verified against. Every certificate in the file is
// taken, and one damaged block refuses the file even after good ones.
std::expected<void, Error> useClientCas(SSL_CTX* ctx, const std::filesystem::path& path) {
  auto bio = readPem("client_ca_file", path);
  if (!bio) return std::unexpected(bio.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  for (;;) {
    X509Ptr ca(PEM_read_bio_X509(bio->get(), nullptr, noPassword, nullptr));
    if (!ca) break;
    // Both copy what they keep. The list tells clients which CAs we trust.
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
      return std::unexpected(fileError("client_ca_file", path, opensslReason()));
    }
    ++count;
  }
  unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return std::unexpected(fileError("client_ca_file", path, opensslReason()));
  }
  ERR_clear_error();
  // A file without any certificate also ends on "no start line", so only the count tells it from a
  // good one.
  if (count == 0) return std::unexpected(fileError("client_ca_file", path, "no PEM certificate"));
  return {};
}

std::expected<void, Error> useCipherSuites(SSL_CTX* ctx, const TlsSettings& s) {
  if (s.CipherSuites.empty()) return {};
  // One at a time first: OpenSSL accepts a list when any of it matches, and
  // a suite this build lacks must not vanish silently.
  for (const std::string& name : s.CipherSuites) {
    if (SSL_CTX_set_cipher_list(ctx, name.c_str()) != 1) {
      ERR_clear_error();
      return std::unexpected(Error{fmt::format(
          "tls_server_config: cipher suite {} is not available in this OpenSSL", name)});
    }
  }
  // Each call above replaced the list and left a single suite in it. This one sets them all in the
  // order given, as in "AES128-SHA:AES256-SHA".
  std::string list = fmt::format("{}", fmt::join(s.CipherSuites, ":"));
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
    return std::unexpected(Error{"tls_server_config: cipher_suites: " + opensslReason()});
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<TlsContext>, Error> NewTlsContext(const TlsSettings& s) {
  std::shared_ptr<TlsContext> context;
  try {
    context = std::make_shared<TlsContext>(TlsContext::tls_server);
  } catch (const std::exception& e) {
    return std::unexpected(Error{fmt::format("cannot make a TLS context: {}", e.what())});
  }
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_default_passwd_cb(ctx, noPassword);

  if (SSL_CTX_set_min_proto_version(ctx, protocolVersion(s.MinVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, protocolVersion(s.MaxVersion)) != 1) {
    return std::unexpected(Error{"tls_server_config: versions: " + opensslReason()});
  }
  // OpenSSL 3 does not negotiate TLS 1.0 or 1.1 above security level 0, so a lower minimum version
  // needs this. The level holds for the whole context, newer versions included. The comparison
  // relies on TlsVersion's values rising with the version.
  if (s.MinVersion < TlsVersion::Tls12) SSL_CTX_set_security_level(ctx, 0);

  long options = SSL_OP_NO_RENEGOTIATION;  // a client could make us redo the costly part at will
  if (s.PreferServerCipherSuites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(ctx, options);
  // An idle kept-alive connection need not hold OpenSSL's record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  if (auto ok = useCipherSuites(ctx, s); !ok) return std::unexpected(ok.error());
  if (!s.Curves.empty()) {
    std::string groups = fmt::format("{}", fmt::join(s.Curves, ":"));
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
      return std::unexpected(Error{"tls_server_config: curve_preferences: " + opensslReason()});
    }
  }

  if (auto ok = useCertificateChain(ctx, s.CertFile); !ok) return std::unexpected(ok.error());
  if (auto ok = usePrivateKey(ctx, s.KeyFile); !ok) return std::unexpected(ok.error());
  if (!s.ClientCaFile.empty()) {
    if (auto ok = useClientCas(ctx, s.ClientCaFile); !ok) return std::unexpected(ok.error());
  }

  // SSL_VERIFY_PEER asks for a certificate, and SSL_VERIFY_FAIL_IF_NO_PEER_CERT ends the handshake
  // when none comes. The callback settles what does come: acceptAnyCertificate overrides
  // verification errors, nullptr keeps OpenSSL's own verdict. So VerifyClientCertIfGiven admits a
  // client without a certificate but refuses one whose certificate does not verify.
  switch (s.ClientAuthType) {
    case ClientAuth::NoClientCert: SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); break;
    case ClientAuth::RequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
      break;
    case ClientAuth::RequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
      break;
    case ClientAuth::VerifyClientCertIfGiven: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr); break;
    case ClientAuth::RequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  // Resumed sessions with client certificates need an id context, or
  // OpenSSL refuses them.
  static constexpr unsigned char kSessionContext[] = "vantrel";
  // The terminating NUL is left out: the array has 8 bytes, and 7 are passed.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  return context;
}

namespace {

std::string asn1TimeText(const ASN1_TIME* t) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "?";
  char* data = nullptr;
  // data points into the BIO's own buffer, which is not NUL-terminated, so the length is needed
  // and the text is copied before bio frees it.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::string> CertificateTimeWarning(TlsContext& context, const std::filesystem::path& certFile) {
  X509* leaf = SSL_CTX_get0_certificate(context.native_handle());
  if (!leaf) return std::nullopt;
  const ASN1_TIME* notAfter = X509_get0_notAfter(leaf);
  const ASN1_TIME* notBefore = X509_get0_notBefore(leaf);
  // X509_cmp_current_time returns 0 for a date it cannot read, which is neither below nor above
  // zero, so such a date gives no warning.
  if (X509_cmp_current_time(notAfter) < 0) {
    return fmt::format("server certificate {} expired at {}", certFile.string(), asn1TimeText(notAfter));
  }
  if (X509_cmp_current_time(notBefore) > 0) {
    return fmt::format("server certificate {} is not valid before {}", certFile.string(), asn1TimeText(notBefore));
  }
  return std::nullopt;
}

}  // namespace vantrel::webconfig

namespace vantrel::webconfig {

std::optional<std::int64_t> CertificateNotAfter(TlsContext& context) {
  X509* leaf = SSL_CTX_get0_certificate(context.native_handle());
  if (!leaf) return std::nullopt;
  std::tm when{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &when) != 1) return std::nullopt;
  // ASN1_TIME_to_tm gives UTC, which timegm expects; mktime would shift the result by the local
  // time zone. 1970-01-02 00:00:00 gives 86400.
  return static_cast<std::int64_t>(::timegm(&when));
}

}  // namespace vantrel::webconfig
