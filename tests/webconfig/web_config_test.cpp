/*
 * Checks how a YAML web configuration becomes typed settings, and which texts are refused with
 * which message. Texts go through ParseWebConfig together with the directory that relative file
 * names are resolved against, and the result holds either a configuration or an error. Hashes with
 * other prefixes and costs are built from kHash by replacing its first seven characters.
 * ConfigWarnings works on a configuration that has already parsed, so its cases must stay within
 * the limits that parsing enforces.
 */
#include "lib/webconfig/web_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::webconfig {
namespace {

// A real bcrypt hash (cost 4) of "secret".
constexpr std::string_view kHash = "$2y$04$1oz7PqMLmGAv6hOucfZXKeKhoqkQev1ZoGkEpX/AMcOTHgGprGWn2";

// Both versions, client_auth_type and prefer_server_cipher_suites are set to values that differ
// from the defaults, so an ignored key would show up as a failed check, for example Tls12 in place
// of Tls11.
TEST(ParseWebConfigTest, FullFile) {
  std::string text = R"(
tls_server_config:
  cert_file: tls.crt
  key_file: /etc/x/tls.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.crt
  min_version: TLS11
  max_version: TLS12
  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_128_CBC_SHA]
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP384]
http_server_config:
  http2: false
  headers:
    X-Frame-Options: deny
    Content-Security-Policy: "  "
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  zed: )" + std::string(kHash) + R"(
  alice: )" + std::string(kHash) + "\n";
  auto got = ParseWebConfig(text, "/srv/web");
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_TRUE(got->Tls);
  const TlsSettings& tls = *got->Tls;
  // A relative name is joined to the directory passed in, so tls.crt becomes /srv/web/tls.crt,
  // while the absolute /etc/x/tls.key is kept as written.
  EXPECT_EQ(tls.CertFile, "/srv/web/tls.crt");
  EXPECT_EQ(tls.KeyFile, "/etc/x/tls.key");
  EXPECT_EQ(tls.ClientCaFile, "/srv/web/ca.crt");
  EXPECT_EQ(tls.ClientAuthType, ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(tls.MinVersion, TlsVersion::Tls11);
  EXPECT_EQ(tls.MaxVersion, TlsVersion::Tls12);
  // The TLS 1.3 name is accepted and left out: those suites are fixed.
  EXPECT_EQ(tls.CipherSuites, (std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256", "AES128-SHA"}));
  EXPECT_FALSE(tls.PreferServerCipherSuites);
  EXPECT_EQ(tls.Curves, (std::vector<std::string>{"X25519", "P-384"}));
  EXPECT_FALSE(got->Http2);
  // The blank header is left out.
  EXPECT_EQ(got->Headers, (std::vector<std::pair<std::string, std::string>>{
                              {"X-Frame-Options", "deny"},
                              {"Strict-Transport-Security", "max-age=31536000"}}));
  // The text lists zed before alice, yet alice is expected first: the users do not keep the order
  // of the file. The size is asserted because the next lines index up to 1.
  ASSERT_EQ(got->Users.size(), 2u);
  EXPECT_EQ(got->Users[0].Name, "alice");
  EXPECT_EQ(got->Users[1].Hash, kHash);
}

// None of these texts names a certificate or key, and each must parse without turning TLS on.
// min_version alone is therefore no error, whereas client_auth_type without a certificate is
// refused further down.
TEST(ParseWebConfigTest, PlainHttpWhenNoCertificateIsNamed) {
  const char* texts[] = {
      "",
      "# comments only\n",
      "tls_server_config:\n",
      "tls_server_config:\n  min_version: TLS13\n",
      "http_server_config:\n  http2: true\n",
      "basic_auth_users: {}\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto got = ParseWebConfig(text, "/d");
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_FALSE(got->TlsOn());
    EXPECT_FALSE(got->AuthOn());
  }
}

// Only the certificate and key are given. The directory may itself be relative: it is put in front
// as it stands, giving rel/c.
TEST(ParseWebConfigTest, Defaults) {
  auto got = ParseWebConfig("tls_server_config: {cert_file: c, key_file: k}\n", "rel");
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got->Tls->CertFile, "rel/c");
  EXPECT_EQ(got->Tls->ClientAuthType, ClientAuth::NoClientCert);
  EXPECT_EQ(got->Tls->MinVersion, TlsVersion::Tls12);
  EXPECT_EQ(got->Tls->MaxVersion, TlsVersion::Tls13);
  EXPECT_TRUE(got->Tls->PreferServerCipherSuites);
  EXPECT_TRUE(got->Tls->CipherSuites.empty());
}

TEST(ParseWebConfigTest, Refused) {
  struct Case {
    std::string text;
    std::string want;  // the error message
  };
  const std::string tls = "tls_server_config:\n  cert_file: c\n  key_file: k\n";
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: c\n  certfile: k\n",
       "line 3: unknown key \"certfile\" in tls_server_config"},
      {"foo: 1\n", "line 1: unknown key \"foo\" in the web configuration"},
      {"http_server_config:\n  http3: true\n", "line 2: unknown key \"http3\" in http_server_config"},
      {"tls_server_config:\n  cert_file: c\n", "line 2: tls_server_config: missing key_file"},
      {"tls_server_config:\n  key_file: k\n", "line 2: tls_server_config: missing cert_file"},
      {"tls_server_config:\n  client_auth_type: RequireAnyClientCert\n",
       "line 2: tls_server_config: missing cert_file"},
      {tls + "  client_ca_file: ca\n",
       "line 2: tls_server_config: client_ca_file is set but client_auth_type is NoClientCert"},
      {tls + "  client_ca_file: ca\n  client_auth_type: NoClientCert\n",
       "line 2: tls_server_config: client_ca_file is set but client_auth_type is NoClientCert"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "line 2: tls_server_config: client_auth_type VerifyClientCertIfGiven needs client_ca_file"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 2: tls_server_config: client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      {tls + "  client_auth_type: Always\n", "line 4: unknown client_auth_type \"Always\""},
      {tls + "  min_version: TLS9\n", "line 4: unknown TLS version \"TLS9\" in min_version"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "line 2: tls_server_config: min_version is newer than max_version"},
      {tls + "  cipher_suites: [TLS_RSA_WITH_NULL_MD5]\n",
       "line 4: unknown cipher suite \"TLS_RSA_WITH_NULL_MD5\""},
      {tls + "  cipher_suites: ECDHE-RSA-AES128-GCM-SHA256\n", "line 4: cipher_suites must be a list"},
      {tls + "  curve_preferences: [P256]\n", "line 4: unknown curve \"P256\""},
      // A value folded over lines (or any control byte) is escaped: the
      // message stays one line, the daemon's last.
      {tls + "  cipher_suites: [TLS_A\n\n    B]\n", "line 4: unknown cipher suite \"TLS_A\\nB\""},
      {tls + "  curve_preferences: [\"X\\u0007\"]\n", "line 4: unknown curve \"X\\a\""},
      {"\"a\\tb\": 1\n", "line 1: unknown key \"a\\tb\" in the web configuration"},
      {tls + "  prefer_server_cipher_suites: maybe\n",
       "line 4: prefer_server_cipher_suites must be true or false"},
      {tls + "  cert_file: again\n", "line 4: key \"cert_file\" already set in tls_server_config"},
      {"http_server_config:\n  headers:\n    Server: vantrel\n",
       "line 3: HTTP header \"Server\" can not be configured"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "line 3: invalid value \"allow\" for header X-Frame-Options: expected one of [deny sameorigin]"},
      {"http_server_config:\n  headers:\n    x-frame-options: deny\n",
       "line 3: HTTP header \"x-frame-options\" can not be configured"},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "line 3: the value of header Content-Security-Policy holds a control character"},
      {"basic_auth_users:\n  bob: secret\n",
       "line 2: the password hash of user \"bob\" is not a bcrypt hash"},
      {"basic_auth_users:\n  bob: $1$abcdefgh$0123456789012345678901\n",
       "line 2: the password hash of user \"bob\" is not a bcrypt hash"},
      {"basic_auth_users: [bob]\n", "line 1: basic_auth_users must be a mapping"},
      {"basic_auth_users:\n  alice: " + std::string(kHash) + "\n  bob: $2y$17$" + std::string(kHash.substr(7)) + "\n",
       "line 3: basic_auth_users: user \"bob\" has a bcrypt cost of 17, above 16: password checks share one "
       "thread and cannot be interrupted"},
      {"basic_auth_users:\n  bob: $2b$31$" + std::string(kHash.substr(7)) + "\n",
       "line 2: basic_auth_users: user \"bob\" has a bcrypt cost of 31, above 16: password checks share one "
       "thread and cannot be interrupted"},
      {"- a\n", "line 1: the web configuration must be a mapping"},
      {"base: &b {cert_file: c}\ntls_server_config:\n  <<: *b\n",
       "line 1: unknown key \"base\" in the web configuration"},
      {"tls_server_config:\n  <<: {cert_file: c, key_file: k}\n",
       "line 2: merge keys are not supported in the web configuration"},
      {"tls_server_config: [\n", "yaml: line 2: did not find expected node content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseWebConfig(c.text, "/d");
    // error() may only be called on a failed result, so a text that parses by mistake must end the
    // test here.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.want);
  }
}

TEST(ParseWebConfigTest, ErrorsNeverShowAHash) {
  std::string hash(kHash);
  // The exclamation mark is not in bcrypt's alphabet, so the hash keeps its length and prefix and
  // is refused for its last character alone.
  hash.back() = '!';  // one bad character
  auto got = ParseWebConfig("basic_auth_users:\n  bob: " + hash + "\n", "/d");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message.find("$2y$"), std::string::npos);
}

TEST(ParseWebConfigTest, AliasesAreFollowed) {
  auto got = ParseWebConfig(
      "tls_server_config:\n  cert_file: &c same.pem\n  key_file: *c\n"
      "basic_auth_users:\n  a: &h " + std::string(kHash) + "\n  b: *h\n",
      "/d");
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got->Tls->KeyFile, "/d/same.pem");
  EXPECT_EQ(got->Users[1].Hash, kHash);
}

TEST(IsBcryptHashTest, Forms) {
  struct Case {
    std::string hash;
    bool want;
  };
  // Drops the seven characters of "$2y$04$" and keeps the 53 of salt and digest. Adding or
  // removing one breaks the length; the row that removes one and adds a hyphen keeps the length
  // but holds a character outside the alphabet. The costs 04 and 31 are the accepted limits, 03
  // and 32 lie just outside.
  std::string body(kHash.substr(7));
  const Case cases[] = {
      {"$2y$04$" + body, true},  {"$2a$10$" + body, true}, {"$2b$31$" + body, true},
      {"$2x$10$" + body, false}, {"$2y$03$" + body, false}, {"$2y$32$" + body, false},
      {"$2y$1a$" + body, false}, {"$2y$10$" + body + "x", false},
      {"$2y$10$" + body.substr(1), false}, {"$2y$10$" + body.substr(1) + "-", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(IsBcryptHash(c.hash), c.want);
  }
}

// Warnings begin above cost 14 and parsing refuses costs above 16, so 15 and 16 load with a
// warning. One user can draw several: the empty name with cost 16 gets the name warning first,
// then the cost one. Basic credentials are split at the first colon, so a:b would be read as user
// a.
TEST(ConfigWarningsTest, UsersThatCostTooMuchOrCannotLogIn) {
  std::string body(kHash.substr(7));
  struct Case {
    std::string users;  // the basic_auth_users section's lines
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"  alice: $2y$14$" + body + "\n", {}},
      {"  alice: $2y$15$" + body + "\n",
       {"basic_auth_users: user \"alice\" has a bcrypt cost of 15, above 14: each first check of that user costs "
        "seconds of CPU, and every other uncached check waits for it"}},
      {"  \"a:b\": $2y$04$" + body + "\n",
       {"basic_auth_users: user \"a:b\" can never log in: Basic authentication ends the user name at its first "
        "colon"}},
      {"  \"\": $2y$16$" + body + "\n",
       {"basic_auth_users: a user name is empty; give every user a name",
        "basic_auth_users: user \"\" has a bcrypt cost of 16, above 14: each first check of that user costs "
        "seconds of CPU, and every other uncached check waits for it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.users);
    auto config = ParseWebConfig("basic_auth_users:\n" + c.users, "/d");
    ASSERT_TRUE(config) << config.error().Message;
    EXPECT_EQ(ConfigWarnings(*config), c.want);
  }
}

}  // namespace
}  // namespace vantrel::webconfig
