// vantrelctl against its real binary: what a check says and its exit
// status, for files a start takes, warns about or refuses, and the version.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/pki.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// Findings of a check are expected on stdout and a usage error on stderr, so the two streams are
// kept apart.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Callers pass only the arguments; the binary's path is put in front of them. Gtest's ASSERT
// macros need a void function, so a timed-out wait is recorded with EXPECT and the function still
// returns what it has.
Outcome ctl(std::vector<std::string> args) {
  args.insert(args.begin(), VANTRELCTL_BINARY);
  Daemon d(args);
  Outcome r;
  // The wait comes before the reads so that the status and both streams belong to a finished run.
  EXPECT_TRUE(d.Wait(30s));
  r.status = d.ExitCode();
  r.out = d.Stdout();
  r.err = d.Stderr();
  return r;
}

TEST(CtlTest, Version) {
  Outcome r = ctl({"version"});
  EXPECT_EQ(r.status, 0);
  // regex_match has to cover the whole output, so extra text or a missing final newline fails. The
  // revision is either twelve lowercase hex digits or the word unknown.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("vantrelctl 2\\.0\\.0 \\(revision ([0-9a-f]{12}|unknown), "
                                                 "(GCC|clang) [0-9.]+\\)\n")))
      << r.out;
  EXPECT_EQ(ctl({"--help"}).status, 0);
  // A command line it cannot use ends with 2, which keeps it apart from the 1 of a refused
  // configuration.
  Outcome bad = ctl({"chek"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "vantrelctl: error: unknown command 'chek', try --help\n");
}

// Gives each test a fresh folder holding the shared certificate and key under fixed names, so that
// a web.yml written there can name them without a path.
class CtlCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(pki.ServerCert, dir + "/tls.crt");
    std::filesystem::copy_file(pki.ServerKey, dir + "/tls.key");
  }
  // Files stay in the folder between calls. An empty web writes nothing and removes nothing, so a
  // web.yml from an earlier call is still there; a case that names web.yml should pass its own
  // text.
  Outcome check(const std::string& config, const std::string& web = "") {
    WriteFile(dir + "/vantrel.yaml", config);
    if (!web.empty()) WriteFile(dir + "/web.yml", web);
    return ctl({"check", "--config", dir + "/vantrel.yaml"});
  }

  const TestPki& pki = SharedPki();
  TempDir tmp;
  // Bound to tmp's path, so tmp has to be declared first: members are initialised in the order of
  // declaration.
  const std::string& dir = tmp.Path();
};

TEST_F(CtlCheckTest, WhatAStartWouldSay) {
  // Bare file names: they have to be found beside web.yml, where SetUp put the copies, not in the
  // directory the test runs from.
  const std::string tls = "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n";
  // Cost 4 is the lowest bcrypt allows, which keeps the hashing quick.
  const std::string users = "basic_auth_users:\n  scraper: " + BcryptHash("secret", 4) + "\n";
  struct Case {
    std::string name;
    std::string config;
    std::string web;  // web.yml when not empty
    int status;
    // An entry may itself span two lines, as the YAML errors do. Left empty with status 1, it
    // means that only the start of the refusal is compared.
    std::vector<std::string> lines;  // what it prints, besides the ok lines
  };
  // The order of the warnings counts: in "values replaced" the log level is reported before
  // web.max_connections although web comes first in the file. A bad scrape setting only warns,
  // while a bad port refuses. The bcrypt case edits the cost inside a finished hash: characters 4
  // and 5 of "$2b$04$..." become 17, so no costly hash is computed.
  const Case cases[] = {
      {"valid", "port: 9115\nipset:\n  names: [a]\n", "", 0, {}},
      {"with TLS and users", "web:\n  config_file: web.yml\n", tls + users, 0, {}},
      {"unknown key", "port: 9115\nwbe: 1\n", "", 0, {"warning: Unknown configuration key \"wbe\" at line 2: ignored"}},
      {"values replaced",
       "ipset:\n  count_mode: fast\nweb:\n  max_connections: 0\nlog:\n  level: trace\n", "", 0,
       {"warning: Invalid value \"fast\" for ipset.count_mode (want list, header or auto): using auto",
        "warning: unknown log level: trace, use default level: warn",
        "warning: Invalid web.max_connections 0: must be greater than zero; using 1024"}},
      {"scrape settings", "insecure: maybe\n", "", 0,
       {"warning: Failed to unpack config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool"}},
      {"does not decode", "port: many\n", "", 1,
       {"refused: Failed to parse config file: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `many` into "
        "int64"}},
      {"strict section", "web:\n  config_fle: web.yml\n", "", 1,
       {"refused: Failed to parse config file: unknown key \"web.config_fle\" at line 2"}},
      {"log size", "log:\n  max_size: 10XB\n", "", 1, {"refused: Parsing log size failed: unhandled size name: xb"}},
      {"metrics path", "metricsPath: /favicon.ico\n", "", 1,
       {"refused: invalid metrics path \"/favicon.ico\": the path is taken by another route"}},
      {"web key file missing", "web:\n  config_file: web.yml\n",
       "tls_server_config:\n  cert_file: tls.crt\n  key_file: missing.key\n", 1, {}},
      {"bcrypt cost", "web:\n  config_file: web.yml\n", "basic_auth_users:\n  u: " + BcryptHash("x", 4).replace(4, 2, "17") + "\n",
       1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = check(c.config, c.web);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string said;
    for (const std::string& line : c.lines) said += line + "\n";
    // An accepted file must print exactly its warnings, then the web file's ok line if there is
    // one, then the configuration's. A refused file must print no ok line at all.
    if (c.status == 0) {
      std::string want = said;
      if (!c.web.empty()) want += "ok: web configuration " + dir + "/web.yml\n";
      want += "ok: configuration " + dir + "/vantrel.yaml\n";
      EXPECT_EQ(r.out, want);
    } else if (!c.lines.empty()) {
      EXPECT_EQ(r.out, said);
    } else {
      // The web configuration's own reason, as the start gives it.
      EXPECT_TRUE(r.out.starts_with("refused: web configuration " + dir + "/web.yml: ")) << r.out;
    }
  }
  // A missing file: the start would go on with the defaults.
  Outcome missing = ctl({"check", "--config", dir + "/none.yaml"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "warning: Failed to read config file: open " + dir +
                             "/none.yaml: no such file or directory\nwarning: " + dir +
                             "/none.yaml file not found\nok: configuration " + dir + "/none.yaml\n");
}

// What the project ships checks clean: the package's file and the
// Kubernetes ConfigMap's.
TEST_F(CtlCheckTest, ShippedConfigurationsCheckClean) {
  // Checked where it lies in the source tree, so the path in the ok line is that one and not the
  // test folder's.
  Outcome packaged = ctl({"check", "--config", VANTREL_SOURCE_DIR "/packaging/vantrel.yaml"});
  EXPECT_EQ(packaged.status, 0);
  EXPECT_EQ(packaged.out, "ok: configuration " VANTREL_SOURCE_DIR "/packaging/vantrel.yaml\n");

  // The ConfigMap's vantrel.yaml, without the web configuration it names
  // (a Secret the operator fills).
  const std::string map = ReadFile(VANTREL_SOURCE_DIR "/packaging/kubernetes/configmap.yaml");
  // The block's text starts on the line after this header and is indented by four spaces.
  const auto start = map.find("  vantrel.yaml: |\n");
  ASSERT_NE(start, std::string::npos);
  std::string yaml;
  for (std::size_t at = map.find('\n', start) + 1; at < map.size();) {
    // On a last line without a newline, end is npos: substr then takes the rest and at moves to
    // the end of the text, which stops the loop. Moving at before the tests below lets continue
    // skip a line without looping on it.
    std::size_t end = map.find('\n', at);
    std::string line = map.substr(at, end - at);
    at = end == std::string::npos ? map.size() : end + 1;
    // The first non-empty line indented by less than four spaces belongs to the ConfigMap again
    // and ends the block; empty lines are part of it.
    if (!line.empty() && !line.starts_with("    ")) break;
    std::string text = line.size() >= 4 ? line.substr(4) : "";
    if (text.find("config_file:") != std::string::npos) continue;
    yaml += text + "\n";
  }
  Outcome kube = check(yaml);
  EXPECT_EQ(kube.status, 0) << yaml << kube.out;
  EXPECT_EQ(kube.out, "ok: configuration " + dir + "/vantrel.yaml\n") << yaml;
}

}  // namespace
}  // namespace vantrel::testing
