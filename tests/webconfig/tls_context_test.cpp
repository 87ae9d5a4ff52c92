/*
 * Tests the server contexts that NewTlsContext builds from TlsSettings: which settings it refuses,
 * and what the finished context negotiates. A test takes the working base from settings() and
 * alters a few fields. Refusals at build time are checked by their error text; the rest goes
 * through connect, which builds the context and lets handshake() run it in memory against an
 * OpenSSL client shaped by ClientOptions. The Outcome tells whether the server accepted the
 * client, and with which version, cipher, group and certificate.
 */
#include "lib/webconfig/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/base/c_ptr.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"

namespace vantrel::webconfig {
namespace {

// Fields left at zero or empty keep the client's defaults. Key is read only when Cert is set, so
// the two go together.
struct ClientOptions {
  int MaxVersion = 0;  // 0: any
  bool LowSecurity = false;  // what a client must do to speak TLS 1.0 or 1.1 with OpenSSL 3
  std::string Ciphers;
  std::string Groups;
  std::string Cert, Key;
};

// The other fields are filled in only when ServerOk is true; after a refusal they keep these
// defaults.
struct Outcome {
  bool ServerOk = false;
  std::string Version;
  std::string Cipher;
  int Group = 0;
  bool PeerCert = false;
};

// Runs a handshake between the context under test and an OpenSSL client
// through a BIO pair, in memory, then one byte of application data so a
// TLS 1.3 rejection of the client's certificate is seen too.
Outcome handshake(TlsContext& server, const ClientOptions& o, const std::string& caCert) {
  CPtr<SSL_CTX, SSL_CTX_free> cctx(SSL_CTX_new(TLS_client_method()));
  // Lowers the client's floor to TLS 1.0, so that a MaxVersion below 1.2 still leaves it a version
  // to offer.
  SSL_CTX_set_min_proto_version(cctx.get(), TLS1_VERSION);
  if (o.MaxVersion) SSL_CTX_set_max_proto_version(cctx.get(), o.MaxVersion);
  if (o.LowSecurity) SSL_CTX_set_security_level(cctx.get(), 0);
  // This list governs TLS 1.2 and older; the suites of TLS 1.3 are set by a different call and
  // stay at their defaults.
  if (!o.Ciphers.empty()) SSL_CTX_set_cipher_list(cctx.get(), o.Ciphers.c_str());
  if (!o.Groups.empty()) SSL_CTX_set1_groups_list(cctx.get(), o.Groups.c_str());
  if (!o.Cert.empty()) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(cctx.get(), o.Cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(cctx.get(), o.Key.c_str(), SSL_FILETYPE_PEM), 1);
  }
  SSL_CTX_load_verify_locations(cctx.get(), caCert.c_str(), nullptr);
  // The client checks the server's chain against caCert, so a server certificate from another CA
  // would fail the handshake from this side.
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);

  CPtr<SSL, SSL_free> client(SSL_new(cctx.get()));
  CPtr<SSL, SSL_free> srv(SSL_new(server.native_handle()));
  BIO *cb = nullptr, *sb = nullptr;
  // What one end writes the other end reads, so no socket is needed. Size 0 selects the default
  // buffer size.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // Each SSL takes over its end of the pair, and passing the same BIO for reading and writing
  // hands over one reference. Freeing cb or sb here as well would free them twice.
  SSL_set_bio(client.get(), cb, cb);
  SSL_set_bio(srv.get(), sb, sb);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(srv.get());

  Outcome out;
  int serverRc = 0;
  bool sent = false;
  char byte = 0;
  // Neither side blocks: each goes as far as the bytes at hand allow and then yields to the other.
  // The limit of 20 rounds ends an exchange that has stalled, which then counts as refused.
  for (int i = 0; i < 20; ++i) {
    if (SSL_is_init_finished(client.get())) {
      if (!sent) sent = SSL_write(client.get(), "x", 1) == 1;
      // Nothing is expected from the server; reading makes the client process what arrives after
      // the handshake, such as session tickets or an alert.
      SSL_read(client.get(), &byte, 1);
    } else {
      SSL_do_handshake(client.get());
    }
    if (serverRc != 1) {
      serverRc = SSL_do_handshake(srv.get());
      // A result of 0 or less mostly means that the server waits for more bytes. SSL_ERROR_SSL is
      // the fatal case, a refusal.
      if (serverRc <= 0 && SSL_get_error(srv.get(), serverRc) == SSL_ERROR_SSL) break;
    } else if (SSL_read(srv.get(), &byte, 1) == 1) {
      // Success is judged by the server having read the byte. In TLS 1.3 the client finishes its
      // side before the server has looked at the client's certificate, so the client's view would
      // come too early.
      out.ServerOk = true;
      break;
    } else if (SSL_get_error(srv.get(), 0) == SSL_ERROR_SSL) {
      break;
    }
  }
  if (out.ServerOk) {
    out.Version = SSL_get_version(srv.get());
    out.Cipher = SSL_get_cipher_name(srv.get());
    out.Group = SSL_get_negotiated_group(srv.get());
    out.PeerCert = SSL_get0_peer_certificate(srv.get()) != nullptr;
  }
  // OpenSSL's error queue belongs to the thread. Errors left from a refused handshake would be
  // taken by SSL_get_error for those of the next one.
  ERR_clear_error();
  return out;
}

class TlsContextTest : public ::testing::Test {
 protected:
  TlsSettings settings() const {
    TlsSettings s;
    s.CertFile = pki.ServerCert;
    s.KeyFile = pki.ServerKey;
    return s;
  }

  std::shared_ptr<TlsContext> make(const TlsSettings& s) {
    auto ctx = NewTlsContext(s);
    EXPECT_TRUE(ctx) << ctx.error().Message;
    return ctx ? *ctx : nullptr;
  }

  Outcome connect(const TlsSettings& s, const ClientOptions& o) {
    auto ctx = make(s);
    // make has already recorded a failure by then, so this empty Outcome cannot pass for an
    // expected refusal.
    if (!ctx) return {};
    return handshake(*ctx, o, pki.CaCert);
  }

  const testing::TestPki& pki = testing::SharedPki();
  const testing::TempDir dir;
};

TEST_F(TlsContextTest, FilesThatCannotServeAreRefused) {
  std::string encrypted = dir / "encrypted.key";
  // Produces a well-formed PEM key that needs a passphrase, as opposed to the garbage file below,
  // which is not PEM at all.
  ASSERT_EQ(testing::Shell("openssl pkey -in " + pki.ServerKey + " -aes128 -passout pass:x -out " +
                           encrypted),
            0);
  std::string garbage = dir / "garbage.pem";
  ASSERT_EQ(testing::Shell("echo not a certificate > " + garbage), 0);
  struct Case {
    std::string cert, key, ca;
    std::string want;
  };
  const Case cases[] = {
      {dir / "missing.crt", pki.ServerKey, "",
       "cert_file: open " + dir.Path() + "/missing.crt: no such file or directory"},
      {pki.ServerCert, dir / "missing.key", "",
       "key_file: open " + dir.Path() + "/missing.key: no such file or directory"},
      {pki.ServerCert, dir.Path(), "", "key_file: read " + dir.Path() + ": is a directory"},
      {pki.ServerCert, pki.OtherKey, "",
       "key_file " + pki.OtherKey + ": the key does not match the certificate"},
      {pki.ServerCert, pki.ClientKey, "",
       "key_file " + pki.ClientKey + ": the key does not match the certificate"},
      {garbage, pki.ServerKey, "", "cert_file " + garbage + ": no PEM certificate: no start line"},
      {pki.ServerCert, garbage, "",
       "key_file " + garbage + ": not an unencrypted PEM private key"},
      {pki.ServerCert, encrypted, "",
       "key_file " + encrypted + ": not an unencrypted PEM private key"},
      {pki.ServerCert, pki.ServerKey, pki.CaKey, "client_ca_file " + pki.CaKey + ": no PEM certificate"},
      {pki.ServerCert, pki.ServerKey, dir / "missing-ca.crt",
       "client_ca_file: open " + dir.Path() + "/missing-ca.crt: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TlsSettings s = settings();
    s.CertFile = c.cert;
    s.KeyFile = c.key;
    s.ClientCaFile = c.ca;
    // The CA file is paired with a mode that verifies client certificates against it.
    if (!c.ca.empty()) s.ClientAuthType = ClientAuth::VerifyClientCertIfGiven;
    auto got = NewTlsContext(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.want);
  }
}

TEST_F(TlsContextTest, ClientAuthModes) {
  // Trusted is the certificate that the verifying modes accept, Rogue the one they turn down.
  enum Sent { None, Trusted, Rogue };
  struct Case {
    ClientAuth mode;
    Sent sent;
    bool accepted;
    bool peerCert;  // the server holds the client's certificate afterwards
  };
  const Case cases[] = {
      {ClientAuth::NoClientCert, None, true, false},
      {ClientAuth::NoClientCert, Trusted, true, false},  // never asked for
      {ClientAuth::RequestClientCert, None, true, false},
      {ClientAuth::RequestClientCert, Rogue, true, true},
      {ClientAuth::RequireAnyClientCert, None, false, false},
      {ClientAuth::RequireAnyClientCert, Rogue, true, true},
      {ClientAuth::VerifyClientCertIfGiven, None, true, false},
      {ClientAuth::VerifyClientCertIfGiven, Trusted, true, true},
      {ClientAuth::VerifyClientCertIfGiven, Rogue, false, false},
      {ClientAuth::RequireAndVerifyClientCert, None, false, false},
      {ClientAuth::RequireAndVerifyClientCert, Trusted, true, true},
      {ClientAuth::RequireAndVerifyClientCert, Rogue, false, false},
  };
  // Both versions are run because they refuse differently: TLS 1.2 within the handshake, TLS 1.3
  // possibly after the client believes it is finished.
  for (int maxVersion : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << " sent " << c.sent
                                      << " version " << std::hex << maxVersion);
      TlsSettings s = settings();
      s.ClientAuthType = c.mode;
      // The CA is set even for the modes that do not verify. A rogue certificate accepted there
      // shows that the mode decides, not the lack of a CA to check against.
      if (c.mode != ClientAuth::NoClientCert) s.ClientCaFile = pki.CaCert;
      ClientOptions o{.MaxVersion = maxVersion};
      if (c.sent == Trusted) o.Cert = pki.ClientCert, o.Key = pki.ClientKey;
      if (c.sent == Rogue) o.Cert = pki.RogueCert, o.Key = pki.RogueKey;
      Outcome got = connect(s, o);
      EXPECT_EQ(got.ServerOk, c.accepted);
      EXPECT_EQ(got.PeerCert, c.peerCert);
    }
  }
}

TEST_F(TlsContextTest, Versions) {
  struct Case {
    TlsVersion min, max;
    int clientMax;
    std::string want;  // negotiated version; empty: refused
  };
  // The client offers TLS 1.0 up to clientMax, and the result is the highest version both ranges
  // hold. A server from 1.2 to 1.3 has nothing in common with a client that ends at 1.1, while a
  // client without a limit meets it at 1.3, or at 1.2 if the server stops there.
  const Case cases[] = {
      {TlsVersion::Tls12, TlsVersion::Tls13, TLS1_1_VERSION, ""},
      {TlsVersion::Tls12, TlsVersion::Tls13, TLS1_VERSION, ""},
      {TlsVersion::Tls12, TlsVersion::Tls13, TLS1_2_VERSION, "TLSv1.2"},
      {TlsVersion::Tls12, TlsVersion::Tls13, 0, "TLSv1.3"},
      {TlsVersion::Tls11, TlsVersion::Tls13, TLS1_1_VERSION, "TLSv1.1"},
      {TlsVersion::Tls11, TlsVersion::Tls13, TLS1_VERSION, ""},
      {TlsVersion::Tls10, TlsVersion::Tls13, TLS1_VERSION, "TLSv1"},
      {TlsVersion::Tls12, TlsVersion::Tls12, 0, "TLSv1.2"},
      {TlsVersion::Tls13, TlsVersion::Tls13, TLS1_2_VERSION, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.min) << " " << static_cast<int>(c.max)
                                    << " client " << std::hex << c.clientMax);
    TlsSettings s = settings();
    s.MinVersion = c.min;
    s.MaxVersion = c.max;
    // The client lowers its own level, so a refusal is the server's.
    Outcome got = connect(s, ClientOptions{.MaxVersion = c.clientMax, .LowSecurity = true});
    EXPECT_EQ(got.ServerOk ? got.Version : "", c.want);
  }
}

TEST_F(TlsContextTest, SecurityLevelIsLoweredOnlyForOldVersions) {
  TlsSettings s = settings();
  auto modern = make(s);
  ASSERT_TRUE(modern);
  EXPECT_GT(SSL_CTX_get_security_level(modern->native_handle()), 0);
  // OpenSSL 3 speaks TLS 1.0 and 1.1 only at security level 0, so a minimum below 1.2 has to bring
  // the level down with it.
  s.MinVersion = TlsVersion::Tls11;
  auto old = make(s);
  ASSERT_TRUE(old);
  EXPECT_EQ(SSL_CTX_get_security_level(old->native_handle()), 0);
}

TEST_F(TlsContextTest, CipherSuitesAndTheirOrder) {
  const std::string aes128 = "ECDHE-ECDSA-AES128-GCM-SHA256";
  const std::string aes256 = "ECDHE-ECDSA-AES256-GCM-SHA384";
  const std::string clientOrder = aes256 + ":" + aes128;
  struct Case {
    std::vector<std::string> server;
    bool prefer;
    std::string want;
  };
  // The client lists aes256 first. With the server's preference on, the server's first suite wins,
  // aes128; with it off, the client's first, aes256. In the last case aes128 is the one suite in
  // common and wins although the client ranks it second.
  const Case cases[] = {
      {{aes128, aes256}, true, aes128},
      {{aes128, aes256}, false, aes256},
      {{aes128}, false, aes128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TlsSettings s = settings();
    // With TLS 1.3 the sides would agree on a suite from outside these lists, so the version is
    // capped.
    s.MaxVersion = TlsVersion::Tls12;
    s.CipherSuites = c.server;
    s.PreferServerCipherSuites = c.prefer;
    Outcome got = connect(s, ClientOptions{.Ciphers = clientOrder});
    ASSERT_TRUE(got.ServerOk);
    EXPECT_EQ(got.Cipher, c.want);
  }
  // A client with none of the configured suites is refused.
  TlsSettings s = settings();
  s.MaxVersion = TlsVersion::Tls12;
  s.CipherSuites = {aes128};
  EXPECT_FALSE(connect(s, ClientOptions{.Ciphers = aes256}).ServerOk);
}

TEST_F(TlsContextTest, SuiteMissingFromThisOpenSslIsRefused) {
  TlsSettings s = settings();
  // OpenSSL's own list parser skips names it does not know as long as one is usable. The valid
  // first name shows that a single missing suite is enough to refuse the whole list.
  s.CipherSuites = {"ECDHE-ECDSA-AES128-GCM-SHA256", "RC4-SHA"};
  auto got = NewTlsContext(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "tls_server_config: cipher suite RC4-SHA is not available in this OpenSSL");
}

TEST_F(TlsContextTest, CurvePreferences) {
  TlsSettings s = settings();
  s.Curves = {"P-384"};
  // The client prefers X25519, but the server allows only P-384, so the result must be the
  // client's second choice. If the client offers X25519 alone, as below, no group is shared and
  // the handshake fails.
  Outcome got = connect(s, ClientOptions{.Groups = "X25519:P-384"});
  ASSERT_TRUE(got.ServerOk);
  EXPECT_EQ(got.Group, NID_secp384r1);
  EXPECT_FALSE(connect(s, ClientOptions{.Groups = "X25519"}).ServerOk);
}

}  // namespace
}  // namespace vantrel::webconfig
