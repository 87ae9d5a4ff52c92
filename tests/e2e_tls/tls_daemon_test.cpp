// The daemon serving TLS and basic authentication from a web configuration
// file, with certificates made at test time, in a private network namespace.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e_tls/tls_client.h"
#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"
#include "tests/support/pki.h"
#include "tests/support/raw_client.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t kPort = 9115;
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// Sends text over a plain TCP connection and returns what comes back
// before the server closes.
std::string plainExchange(const std::string& text) {
  RawClient client(kPort);
  if (!client.Connected()) return "connect failed";
  client.Send(text);
  return client.ReadUntilClosed();
}

class TlsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(pki.ServerCert, dir + "/tls.crt");
    fs::copy_file(pki.ServerKey, dir + "/tls.key");
    fs::copy_file(pki.CaCert, dir + "/ca.crt");
  }

  // The daemon's configuration names web.yml by a relative path, and web.yml
  // names its files relative to itself.
  void writeConfig(const std::string& web, const std::string& extra = "") {
    WriteFile(dir + "/vantrel.yaml", "port: " + std::to_string(kPort) + "\nlog:\n  log_path: " + dir +
                                         "/vantrel.log\n  level: debug\nweb:\n  config_file: web.yml\n" + extra);
    WriteFile(dir + "/web.yml", web);
  }

  std::string tlsText(const std::string& extra = "") {
    return "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n" + extra;
  }
  std::string usersText() { return "basic_auth_users:\n  scraper: " + hash + "\n"; }

  std::unique_ptr<Daemon> start() {
    auto d = std::make_unique<Daemon>(std::vector<std::string>{"", "--config", dir + "/vantrel.yaml"});
    EXPECT_TRUE(WaitForPort(kPort, 20000)) << d->Stderr();
    return d;
  }

  const TestPki& pki = SharedPki();
  const std::string hash = BcryptHash("secret", 5);
  TempDir tmp;
  const std::string& dir = tmp.Path();
};

TEST_F(TlsDaemonTest, HttpsWithBasicAuthentication) {
  writeConfig(tlsText() + usersText() +
              "http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=31536000\n");
  auto daemon = start();
  EXPECT_NE(daemon->Stdout().find("Listening and serving vantrel on [https://0.0.0.0:9115]"), std::string::npos)
      << daemon->Stdout();
  const std::string ca = dir + "/ca.crt";

  struct Case {
    std::string path, user, password;
    long want;
  };
  const Case cases[] = {
      {"/metrics", "", "", 401},           {"/metrics", "scraper", "wrong", 401},
      {"/metrics", "nobody", "secret", 401}, {"/metrics", "scraper", "", 401},
      {"/nowhere", "", "", 401},           // before any route
      {"/metrics", "scraper", "secret", 200}, {"/healthz", "scraper", "secret", 200},
      {"/nowhere", "scraper", "secret", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.user + ":" + c.password);
    TlsReply r = TlsGet(kPort, TlsRequest{.Path = c.path, .User = c.user, .Password = c.password}, ca);
    ASSERT_EQ(r.Code, CURLE_OK) << curl_easy_strerror(r.Code);
    EXPECT_EQ(r.Status, c.want);
    EXPECT_NE(r.Headers.find("Strict-Transport-Security: max-age=31536000\r\n"), std::string::npos) << r.Headers;
    if (c.want == 401) {
      EXPECT_EQ(r.Body, "Unauthorized");
      EXPECT_NE(r.Headers.find("WWW-Authenticate: Basic\r\n"), std::string::npos) << r.Headers;
      EXPECT_NE(r.Headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    }
  }
  // Plain HTTP to the TLS port: closed without an answer.
  EXPECT_EQ(plainExchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  // Passwords and hashes never reach the log.
  daemon.reset();
  std::string log = ReadFile(dir + "/vantrel.log");
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("$2y$"), std::string::npos);
}

// Authentication comes before the rate limit: refused clients take no
// token, and once the bucket is empty a right password gets 429, a wrong
// one still 401.
TEST_F(TlsDaemonTest, AuthenticationComesBeforeTheRateLimit) {
  writeConfig(tlsText() + usersText());
  Daemon daemon({"", "--config", dir + "/vantrel.yaml", "--use_ratelimit", "--rate_limit_size=2",
                 "--rate_limit_interval=1h"});
  ASSERT_TRUE(WaitForPort(kPort, 20000)) << daemon.Stderr();
  const std::string ca = dir + "/ca.crt";
  const TlsRequest wrong{.User = "scraper", .Password = "wrong"};
  const TlsRequest right{.User = "scraper", .Password = "secret"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(TlsGet(kPort, wrong, ca).Status, 401) << i;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(TlsGet(kPort, right, ca).Status, 200) << i;
  TlsReply limited = TlsGet(kPort, right, ca);
  EXPECT_EQ(limited.Status, 429);
  EXPECT_EQ(limited.Body, "rate limited");
  EXPECT_NE(limited.Headers.find("Content-Type: text/html\r\n"), std::string::npos) << limited.Headers;
  EXPECT_EQ(TlsGet(kPort, wrong, ca).Status, 401);
}

TEST_F(TlsDaemonTest, ClientCertificateModes) {
  enum Sent { None, Trusted, Rogue };
  struct Case {
    std::string mode;
    std::vector<std::pair<Sent, bool>> tries;  // what the client sends, whether it is served
  };
  const Case cases[] = {
      {"NoClientCert", {{None, true}, {Trusted, true}}},
      {"RequestClientCert", {{None, true}, {Rogue, true}}},
      {"RequireAnyClientCert", {{None, false}, {Rogue, true}}},
      {"VerifyClientCertIfGiven", {{None, true}, {Trusted, true}, {Rogue, false}}},
      {"RequireAndVerifyClientCert", {{None, false}, {Trusted, true}, {Rogue, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string extra = "  client_auth_type: " + c.mode + "\n";
    if (c.mode != "NoClientCert") extra += "  client_ca_file: ca.crt\n";
    writeConfig(tlsText(extra));
    auto daemon = start();
    for (const auto& [sent, served] : c.tries) {
      SCOPED_TRACE(sent);
      TlsRequest request;
      if (sent == Trusted) request.Cert = pki.ClientCert, request.Key = pki.ClientKey;
      if (sent == Rogue) request.Cert = pki.RogueCert, request.Key = pki.RogueKey;
      TlsReply r = TlsGet(kPort, request, dir + "/ca.crt");
      EXPECT_EQ(r.Code == CURLE_OK && r.Status == 200, served) << curl_easy_strerror(r.Code);
    }
  }
}

TEST_F(TlsDaemonTest, Tls11OnlyWhenTheMinimumAllowsIt) {
  // The client lowers its own security level, so a refusal is the server's.
  const std::string probe = "openssl s_client -connect 127.0.0.1:9115 -tls1_1 -cipher DEFAULT@SECLEVEL=0 "
                            "-CAfile " + dir + "/ca.crt < /dev/null > " + dir + "/probe 2>&1";
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    writeConfig(tlsText(allowed ? "  min_version: TLS11\n" : ""));
    auto daemon = start();
    int status = Shell(probe);
    std::string out = ReadFile(dir + "/probe");
    if (allowed) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
      EXPECT_NE(out.find("Protocol  : TLSv1.1"), std::string::npos) << out;
    } else {
      EXPECT_NE(status, 0) << out;
      EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
    }
  }
}

TEST_F(TlsDaemonTest, RotatedCertificateIsServedWhileConnectionsGoOn) {
  writeConfig(tlsText() + usersText());
  auto daemon = start();
  const std::string ca = dir + "/ca.crt";
  CurlPtr kept(curl_easy_init());
  TlsRequest scrape{.Path = "/metrics", .User = "scraper", .Password = "secret"};
  TlsReply first = TlsGet(kPort, scrape, ca, kept.get());
  ASSERT_EQ(first.Status, 200);
  EXPECT_EQ(first.ServerName, "localhost");

  RenewServerCert(pki, dir + "/tls.crt", dir + "/tls.key", "renewed");
  // The kept-alive connection goes on with what it has.
  TlsReply again = TlsGet(kPort, scrape, ca, kept.get());
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(again.NewConnections, 0);
  // New connections get the renewed certificate; the password is checked again.
  EXPECT_EQ(ServedName(kPort, ca), "renewed");
  EXPECT_EQ(TlsGet(kPort, scrape, ca).Status, 200);

  // A broken renewal keeps the last good certificate and logs once.
  WriteFile(dir + "/tls.crt", "garbage\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ServedName(kPort, ca), "renewed");
  daemon.reset();
  std::string log = ReadFile(dir + "/vantrel.log");
  std::size_t lines = 0;
  for (std::size_t at = log.find("Failed to reload web configuration"); at != std::string::npos;
       at = log.find("Failed to reload web configuration", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

// A web change the daemon refuses (a client-certificate mode lowered) keeps
// the last good one serving and fails the reload state, whether a
// connection or a SIGHUP finds it; each SIGHUP while it is pending says so
// again, beside the main file's changes it did apply; the fix is taken.
TEST_F(TlsDaemonTest, APendingWebRefusalFailsEveryReloadUntilFixed) {
  const std::string good = tlsText() + usersText();
  writeConfig(good, "exporter_metrics: true\n");
  auto daemon = start();
  const std::string ca = dir + "/ca.crt";
  const TlsRequest scrape{.Path = "/metrics", .User = "scraper", .Password = "secret"};
  auto reloadOk = [&] {
    TlsReply r = TlsGet(kPort, scrape, ca);
    const std::string key = "\nvantrel_config_last_reload_successful ";
    auto at = r.Body.find(key);
    return at == std::string::npos ? std::string("none") : r.Body.substr(at + key.size(), 1);
  };
  auto count = [&](std::string_view text) {
    const std::string log = ReadFile(dir + "/vantrel.log");
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  auto waitFor = [&](std::string_view text, std::size_t n) {
    for (int i = 0; i < 200 && count(text) < n; ++i) std::this_thread::sleep_for(50ms);
    return count(text);
  };
  ASSERT_EQ(reloadOk(), "1");

  // Found by a connection: logged once, and the state fails.
  WriteFile(dir + "/web.yml", tlsText("  client_auth_type: RequestClientCert\n") + usersText());
  EXPECT_EQ(ServedName(kPort, ca), "localhost");
  EXPECT_EQ(reloadOk(), "0");
  EXPECT_EQ(count("Failed to reload web configuration"), 1u);

  // A SIGHUP repeats it, and applies the main file all the same.
  writeConfig(tlsText("  client_auth_type: RequestClientCert\n") + usersText(),
              "exporter_metrics: true\nipset:\n  count_mode: list\n");
  daemon->Signal(SIGHUP);
  EXPECT_EQ(waitFor("reloaded, its changes in force", 1), 1u);
  EXPECT_EQ(reloadOk(), "0");
  EXPECT_EQ(count("Reloaded config file from"), 0u);
  daemon->Signal(SIGHUP);
  EXPECT_EQ(waitFor("reloaded, its changes in force", 2), 2u);

  // Fixed: the next reload succeeds.
  WriteFile(dir + "/web.yml", good);
  daemon->Signal(SIGHUP);
  EXPECT_EQ(waitFor("Reloaded config file from", 1), 1u);
  EXPECT_EQ(reloadOk(), "1");
}

TEST_F(TlsDaemonTest, UserWarningsReachTheLogAtStartAndAtEachReload) {
  std::string dear = hash;
  dear.replace(4, 2, "15");  // only its text is read: no request checks it
  const std::string users = usersText() + "  \"a:b\": " + dear + "\n";
  writeConfig(tlsText() + users);
  auto daemon = start();
  const std::string ca = dir + "/ca.crt";
  EXPECT_EQ(ServedName(kPort, ca), "localhost");
  WriteFile(dir + "/web.yml", tlsText("  min_version: TLS12\n") + users);
  EXPECT_EQ(ServedName(kPort, ca), "localhost");  // the next connection reads the change
  EXPECT_EQ(ServedName(kPort, ca), "localhost");
  daemon.reset();
  std::string log = ReadFile(dir + "/vantrel.log");
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("can never log in: Basic authentication ends the user name at its first colon"), 2u) << log;
  EXPECT_EQ(count("has a bcrypt cost of 15, above 14"), 2u) << log;
}

TEST_F(TlsDaemonTest, RefusesToStartWithAWebConfigurationItCannotUse) {
  struct Case {
    std::string web;
    std::string want;     // in the last line of standard error
    std::string extra = "";  // more of the daemon's configuration
  };
  const std::string hashLine = "basic_auth_users:\n  scraper: " + hash + "\n";
  const Case cases[] = {
      {tlsText("  certfile: x\n"), "line 4: unknown key \"certfile\" in tls_server_config"},
      {"tls_server_config:\n  cert_file: missing.crt\n  key_file: tls.key\n",
       "cert_file: open " + dir + "/missing.crt: no such file or directory"},
      {"tls_server_config:\n  cert_file: tls.crt\n  key_file: missing.key\n",
       "key_file: open " + dir + "/missing.key: no such file or directory"},
      {"tls_server_config:\n  cert_file: tls.crt\n  key_file: ca.crt\n",
       "not an unencrypted PEM private key"},
      {"tls_server_config:\n  cert_file: tls.crt\n  key_file: " + pki.OtherKey + "\n",
       "the key does not match the certificate"},
      {"tls_server_config:\n  cert_file: tls.crt\n", "missing key_file"},
      {tlsText("  client_auth_type: RequireAndVerifyClientCert\n"), "needs client_ca_file"},
      {tlsText("  client_ca_file: ca.crt\n"), "client_ca_file is set but client_auth_type is NoClientCert"},
      {"basic_auth_users:\n  scraper: secret\n", "the password hash of user \"scraper\" is not a bcrypt hash"},
      {tlsText(), "web configuration: open " + dir + "/nothere.yml: no such file or directory",
       "# the configuration names a file that is not there\n"},
      // An error elsewhere in the file stops the start too: never served without TLS.
      {tlsText(), "cannot unmarshal !!seq into string", "metricsPath: [a]\n"},
      {tlsText(), "Failed to parse config file: yaml: line 8: did not find expected node content", "port: [\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    writeConfig(c.web, c.extra);
    if (c.want.find("nothere") != std::string::npos) {
      WriteFile(dir + "/vantrel.yaml",
                "port: 9115\nlog:\n  log_path: " + dir + "/vantrel.log\nweb:\n  config_file: nothere.yml\n");
    }
    Daemon daemon({"", "--config", dir + "/vantrel.yaml"});
    ASSERT_TRUE(daemon.Wait(20s));
    EXPECT_EQ(daemon.ExitCode(), 1);
    std::string last = lastLine(daemon.Stderr());
    EXPECT_NE(last.find(c.want), std::string::npos) << daemon.Stderr();
    EXPECT_EQ(daemon.Stdout().find("Listening"), std::string::npos);
  }
}

TEST_F(TlsDaemonTest, WithoutAWebConfigurationNothingChanges) {
  WriteFile(dir + "/vantrel.yaml", "port: 9115\nlog:\n  log_path: " + dir + "/vantrel.log\n");
  auto daemon = start();
  EXPECT_NE(daemon->Stdout().find("[http://0.0.0.0:9115]"), std::string::npos);
  auto reply = HttpGet(kPort, "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
}

}  // namespace
}  // namespace vantrel::testing
