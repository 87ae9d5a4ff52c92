/*
 * Tests how Reloader follows changes to a web configuration and to the certificate, key and CA
 * files it names. Each test edits files in a temporary folder and then calls Current, the call in
 * which a change is noticed. The same pointer back means the old configuration was kept, a
 * different one means the new was taken. Errors, warnings and info lines are collected in logged,
 * warned and told, which the tests clear between steps to count the lines of one change.
 */
#include "lib/webconfig/reloader.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "lib/base/c_ptr.h"
#include "tests/support/bcrypt.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"

namespace vantrel::webconfig {
namespace {

namespace fs = std::filesystem;

// The site must have TLS on. The certificate still belongs to the context and is not freed here. A
// name longer than 255 bytes would be cut, and a certificate without a common name gives an empty
// string, as the buffer starts zeroed.
std::string commonName(const Site& site) {
  X509* cert = SSL_CTX_get0_certificate(site.Tls->native_handle());
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  return name;
}

class ReloaderTest : public ::testing::Test {
 protected:
  // Works on copies, because the tests overwrite and delete these files while the pki originals
  // are shared.
  void SetUp() override {
    // Relative names: taken against the web configuration's folder.
    fs::copy_file(pki.ServerCert, dir / "tls.crt");
    fs::copy_file(pki.ServerKey, dir / "tls.key");
    testing::WriteFile(config, tlsText());
  }

  std::string tlsText(std::string extra = "") const {
    return "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n" + extra;
  }
  std::string usersText() const { return "basic_auth_users:\n  alice: " + hash + "\n"; }

  // The callbacks hold this fixture, so the Reloader must not outlive the test. They are passed in
  // the order errors, warnings, info. If loading fails, the message goes into the test's output
  // and the result is null.
  std::unique_ptr<Reloader> make() {
    auto r = Reloader::New(
        config, [this](std::string_view line) { logged.emplace_back(line); },
        [this](std::string_view line) { warned.emplace_back(line); },
        [this](std::string_view line) { told.emplace_back(line); });
    EXPECT_TRUE(r) << r.error().Message;
    return r ? std::move(*r) : nullptr;
  }

  const testing::TestPki& pki = testing::SharedPki();
  // Each path is built from the member before it, tmp then dir then config, so this order has to
  // stay.
  const testing::TempDir tmp;
  fs::path dir = tmp.Path();
  fs::path config = dir / "web.yml";
  std::vector<std::string> logged;
  const std::string hash = testing::BcryptHash("secret", 4);
  std::vector<std::string> warned;
  std::vector<std::string> told;  // info lines: reloads taken
};

// A self-signed certificate for the key at keyPath, valid from `from` to
// `to` seconds after now, written to certPath.
void writeCertificate(const std::string& keyPath, const std::string& certPath, long from, long to) {
  const CPtr<FILE, std::fclose> in(std::fopen(keyPath.c_str(), "r"));
  // An ASSERT leaves only this helper; the calling test goes on with whatever certificate file was
  // there before.
  ASSERT_NE(in, nullptr);
  const CPtr<EVP_PKEY, EVP_PKEY_free> owned(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  EVP_PKEY* key = owned.get();
  ASSERT_NE(key, nullptr);
  const CPtr<X509, X509_free> certificate(X509_new());
  X509* cert = certificate.get();
  // The version field counts from zero, so 2 stands for X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Offsets are in seconds from now, and a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject being equal is what makes the certificate self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. The result is the signature's length, or 0 on failure.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  const CPtr<FILE, std::fclose> out(std::fopen(certPath.c_str(), "w"));
  ASSERT_NE(out, nullptr);
  PEM_write_X509(out.get(), cert);
}

TEST_F(ReloaderTest, FirstLoadErrorsAreTheCallers) {
  testing::WriteFile(config, tlsText("  bogus: 1\n"));
  // No callback is given: an error in the first load comes back in the result, so there is nothing
  // to log it with.
  auto r = Reloader::New(config, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "web configuration " + config.string() + ": line 4: unknown key \"bogus\" in tls_server_config");
  r = Reloader::New(dir / "missing.yml", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "web configuration: open " + (dir / "missing.yml").string() + ": no such file or directory");
}

TEST_F(ReloaderTest, RotatedCertificateIsServedWithoutARestart) {
  auto r = make();
  auto first = r->Current();
  EXPECT_TRUE(r->TlsOn());
  EXPECT_EQ(commonName(*first), "localhost");
  EXPECT_EQ(r->Current(), first);  // nothing changed: nothing read

  // Replaces certificate and key together, since a new certificate beside the old key would be
  // refused as not matching.
  testing::RenewServerCert(pki, dir / "tls.crt", dir / "tls.key", "renewed");
  auto second = r->Current();
  EXPECT_NE(second, first);
  EXPECT_EQ(commonName(*second), "renewed");
  EXPECT_EQ(commonName(*first), "localhost");  // a connection that holds it is unaffected
  EXPECT_TRUE(logged.empty());
}

TEST_F(ReloaderTest, SameSizeRewriteIsSeenByItsTime) {
  auto r = make();
  auto first = r->Current();
  testing::WriteFile(config, tlsText());  // same bytes; only the time moves
  // The write above may fall into the same timestamp tick as the original. Moving the time by one
  // nanosecond makes the difference certain, and it is seen only if times are compared at full
  // precision.
  fs::last_write_time(config, fs::last_write_time(config) + std::chrono::nanoseconds(1));
  EXPECT_NE(r->Current(), first);
}

TEST_F(ReloaderTest, UnusableChangeKeepsTheLastGoodOneAndLogsOnce) {
  auto r = make();
  auto good = r->Current();
  // Keys of one size: a copy in the same timestamp tick as the file it
  // replaces would look unchanged, so its time moves on.
  auto copyOver = [](const fs::path& from, const fs::path& to) {
    const auto before = fs::last_write_time(to);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    if (fs::last_write_time(to) <= before) fs::last_write_time(to, before + std::chrono::seconds(1));
  };
  struct Step {
    std::function<void()> change;
    std::string want;  // start of the one logged line; empty: the change is taken
  };
  // The steps build on each other: a change that fails is followed by one that repairs it, so each
  // failure starts from a working configuration and its error has a single cause.
  const Step steps[] = {
      {[&] { testing::WriteFile(config, tlsText("  bogus: 1\n")); },
       "Failed to reload web configuration " + config.string() + ": line 4: unknown key"},
      {[&] { testing::WriteFile(config, tlsText()); }, ""},
      {[&] { copyOver(pki.OtherKey, dir / "tls.key"); },
       "Failed to reload web configuration " + config.string() + ": key_file " +
           (dir / "tls.key").string() + ": the key does not match the certificate"},
      {[&] { copyOver(pki.ServerKey, dir / "tls.key"); }, ""},
      {[&] { fs::remove(dir / "tls.crt"); },
       "Failed to reload web configuration " + config.string() + ": cert_file: open"},
      {[&] { fs::copy_file(pki.ServerCert, dir / "tls.crt"); }, ""},
      // The new file names a certificate that is not there yet; it is seen
      // once it arrives, though the old configuration never named it.
      {[&] { testing::WriteFile(config, "tls_server_config:\n  cert_file: new.crt\n  key_file: tls.key\n"); },
       "Failed to reload web configuration " + config.string() + ": cert_file: open"},
      {[&] { fs::copy_file(pki.ServerCert, dir / "new.crt"); }, ""},
      {[&] { fs::remove(config); }, "Failed to reload web configuration: open"},
      {[&] { testing::WriteFile(config, tlsText()); }, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    logged.clear();
    s.change();
    auto got = r->Current();
    // A failed attempt is remembered like a successful one: until a file changes again, further
    // calls return the same site and add no line.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r->Current(), got);  // one line per change
    if (s.want.empty()) {
      EXPECT_TRUE(logged.empty());
      // A repair yields a new site even when the files are back to their earlier content.
      EXPECT_NE(got, good);
      good = got;
    } else {
      ASSERT_EQ(logged.size(), 1u);
      // Only the start is compared, because some entries leave out the end of the message.
      EXPECT_EQ(logged[0].substr(0, s.want.size()), s.want);
      EXPECT_EQ(got, good);
    }
  }
}

TEST_F(ReloaderTest, TlsAndAuthenticationAreFixedAtStart) {
  testing::WriteFile(config, tlsText() + usersText());
  auto r = make();
  ASSERT_NE(r->Auth(), nullptr);
  auto good = r->Current();
  // Loaded at start, such texts would be accepted, as the empty one is further down. They are
  // refused here because r began with both TLS and authentication.
  const std::string changes[] = {
      usersText(),  // TLS off
      tlsText(),    // authentication off
      "",           // both off
  };
  for (const std::string& text : changes) {
    SCOPED_TRACE(text);
    logged.clear();
    testing::WriteFile(config, text);
    EXPECT_EQ(r->Current(), good);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("are fixed at start"), std::string::npos) << logged[0];
  }

  // Nor can a reload turn them on.
  testing::WriteFile(config, "");
  // A second Reloader on the same file. r still exists but is not asked again, so the line counted
  // at the end comes from this one.
  auto plain = make();
  EXPECT_FALSE(plain->TlsOn());
  EXPECT_EQ(plain->Auth(), nullptr);
  logged.clear();
  testing::WriteFile(config, tlsText());
  EXPECT_FALSE(plain->Current()->Tls);
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(ReloaderTest, WarningsAtStartForTheCallerAndAtEachReload) {
  // Credentials are split at the first colon, so the user "a:b" with password "p" arrives as user
  // "a" with password "b:p" and cannot match this entry.
  const std::string colon = "  \"a:b\": " + hash + "\n";
  testing::WriteFile(config, tlsText() + usersText() + colon);
  auto r = make();
  const std::string want = "web configuration " + config.string() + ": basic_auth_users: user \"a:b\" can never log in";
  ASSERT_EQ(r->Current()->Warnings.size(), 1u);
  EXPECT_TRUE(r->Current()->Warnings[0].starts_with(want)) << r->Current()->Warnings[0];
  EXPECT_TRUE(warned.empty());  // the first load's are the caller's to log

  // The added min_version makes the file longer, so the change is seen even if its time has not
  // moved. The user with the colon is still there, so the reload warns again.
  testing::WriteFile(config, tlsText("  min_version: TLS12\n") + usersText() + colon);
  r->Current();
  r->Current();
  ASSERT_EQ(warned.size(), 1u);  // once per reload, not per connection
  EXPECT_TRUE(warned[0].starts_with(want)) << warned[0];

  // This reload has nothing to warn about: the count stays at the one line from before, and the
  // new site carries no warnings.
  testing::WriteFile(config, tlsText() + usersText());
  r->Current();
  EXPECT_EQ(warned.size(), 1u);
  EXPECT_TRUE(r->Current()->Warnings.empty());
}

TEST_F(ReloaderTest, ReloadEmptiesThePasswordCache) {
  testing::WriteFile(config, tlsText() + usersText());
  auto r = make();
  const std::string value = "Basic YWxpY2U6c2VjcmV0";  // alice:secret
  std::atomic<bool> done = false;
  // The verdict comes through the callback, possibly on another thread, hence the atomic flag.
  // Quick can answer Allowed only after this check has finished.
  r->Auth()->Check(value, "127.0.0.1", [&](Verdict v) {
    EXPECT_EQ(v, Verdict::Allowed);
    done = true;
  });
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(r->Auth()->Quick(value), Verdict::Allowed);
  // The users stay as they were; a reload that changes just the certificate and key forgets
  // verified passwords too.
  testing::RenewServerCert(pki, dir / "tls.crt", dir / "tls.key", "renewed");
  // The new files are noticed in this call, so it has to come before Quick is asked again.
  r->Current();
  EXPECT_EQ(r->Auth()->Quick(value), std::nullopt);
}

// A reload that would weaken client certificates is refused like TLS and
// authentication; the others are taken, each with one line naming what
// changed.
TEST_F(ReloaderTest, EachReloadIsLoggedOrRefused) {
  fs::copy_file(pki.CaCert, dir / "ca.crt");
  // extra follows the user list, so an indented line adds another user and an unindented one opens
  // a new section.
  auto text = [&](std::string mode, std::string extra = "") {
    return tlsText("  client_auth_type: " + mode + "\n  client_ca_file: ca.crt\n") + usersText() + extra;
  };
  testing::WriteFile(config, text("RequireAndVerifyClientCert"));
  auto r = make();
  struct Step {
    std::function<void()> change;
    std::string refused;  // part of the error line; empty: taken
    std::string changed;  // what the info line names
  };
  const std::string fixed = "client_auth_type is fixed at start";
  // The first three would ask less of clients than the mode at start and are refused. The fourth
  // writes the original text again: that file differs from the refused one, so it is read and
  // taken, with nothing changed against the site in use. Later steps keep what earlier ones
  // changed, so each line names just its own change.
  const Step steps[] = {
      {[&] { testing::WriteFile(config, text("RequestClientCert")); }, fixed, ""},
      {[&] { testing::WriteFile(config, text("VerifyClientCertIfGiven")); }, fixed, ""},
      {[&] { testing::WriteFile(config, tlsText() + usersText()); }, fixed, ""},
      {[&] { testing::WriteFile(config, text("RequireAndVerifyClientCert")); }, "", "nothing"},
      {[&] { testing::RenewServerCert(pki, dir / "tls.crt", dir / "tls.key", "renewed"); }, "",
       "certificate, key"},
      {[&] { fs::copy_file(pki.ServerCert, dir / "ca.crt", fs::copy_options::overwrite_existing); }, "", "CA"},
      {[&] { testing::WriteFile(config, text("RequireAndVerifyClientCert", "  bob: " + hash + "\n")); }, "",
       "users"},
      {[&] {
         // bob stays in the list; without him the line would name the users as well as the
         // headers.
         testing::WriteFile(config, text("RequireAndVerifyClientCert", "  bob: " + hash + "\n") +
                                        "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
       },
       "", "headers"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.refused + s.changed);
    logged.clear();
    told.clear();
    // Fetched before the change, to settle the previous step and to have a pointer to compare
    // with.
    auto before = r->Current();
    s.change();
    auto after = r->Current();
    if (!s.refused.empty()) {
      EXPECT_EQ(after, before);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find(s.refused), std::string::npos) << logged[0];
      EXPECT_TRUE(told.empty());
    } else {
      // Taken means a new site, even for the step whose line says that nothing changed.
      EXPECT_NE(after, before);
      EXPECT_TRUE(logged.empty()) << logged[0];
      EXPECT_EQ(told, std::vector<std::string>{"Reloaded web configuration " + config.string() + ": changed " +
                                               s.changed});
    }
  }
}

// Out of its validity period, the server certificate is still served, with
// a warning at start and at each reload.
TEST_F(ReloaderTest, CertificateOutOfItsPeriodIsWarnedAbout) {
  const std::string crt = (dir / "tls.crt").string();
  struct Case {
    long from, to;
    std::string warning;  // part of it; empty: none
  };
  // 86400 seconds are one day. The first certificate ran from two days ago to yesterday, the
  // second starts tomorrow, and the third is valid now, from a day ago to a day ahead.
  const Case cases[] = {
      {-2 * 86400, -86400, "server certificate " + crt + " expired at "},
      {86400, 2 * 86400, "server certificate " + crt + " is not valid before "},
      {-86400, 86400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    // Signed with the key that tls.key is a copy of, so the pair matches and the dates are the one
    // thing out of order.
    writeCertificate(pki.ServerKey, crt, c.from, c.to);
    auto r = make();
    // A copy, because the site returned by Current may be released at the end of this statement.
    auto warnings = r->Current()->Warnings;
    ASSERT_EQ(warnings.size(), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }

    warned.clear();
    // Changes the length of the configuration to force a reload with the same certificate, which
    // must warn again through the callback.
    testing::WriteFile(config, tlsText("  min_version: TLS12\n"));
    r->Current();
    ASSERT_EQ(warned.size(), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      EXPECT_NE(warned[0].find(c.warning), std::string::npos) << warned[0];
    }
    // Puts the short text back, so that the next case starts from it and its own rewrite is again
    // a change.
    testing::WriteFile(config, tlsText());
  }
}

}  // namespace
}  // namespace vantrel::webconfig
