#include "tests/support/pki.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace vantrel::testing {
namespace {

void run(const std::string& command) {
  if (Shell(command + " >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "test PKI: command failed: %s\n", command.c_str());
    std::abort();
  }
}

void newKey(const std::string& path) {
  run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + path + "'");
}

// Signs a new certificate for key with the CA; ext holds x509v3 lines.
void sign(const TestPki& pki, const std::string& dir, const std::string& key,
          const std::string& cert, const std::string& cn, const std::string& ext) {
  std::string csr = cert + ".csr";
  std::string extFile = cert + ".ext";
  std::ofstream(extFile) << ext << "\n";
  run("openssl req -new -key '" + key + "' -subj '/CN=" + cn + "' -out '" + csr + "'");
  run("openssl x509 -req -in '" + csr + "' -CA '" + pki.CaCert + "' -CAkey '" + pki.CaKey +
      "' -CAcreateserial -CAserial '" + dir + "/ca.srl' -days 2 -extfile '" + extFile + "' -out '" +
      cert + "'");
  run("rm -f '" + csr + "' '" + extFile + "'");
}

TestPki makeTestPki(const std::string& dir) {
  TestPki p{
      .CaCert = dir + "/ca.crt", .CaKey = dir + "/ca.key",
      .ServerCert = dir + "/server.crt", .ServerKey = dir + "/server.key",
      .ClientCert = dir + "/client.crt", .ClientKey = dir + "/client.key",
      .RogueCert = dir + "/rogue.crt", .RogueKey = dir + "/rogue.key",
      .OtherKey = dir + "/other.key",
  };
  newKey(p.CaKey);
  run("openssl req -x509 -new -key '" + p.CaKey + "' -subj '/CN=vantrel test CA' -days 2 -out '" +
      p.CaCert + "'");
  newKey(p.ServerKey);
  sign(p, dir, p.ServerKey, p.ServerCert, "localhost",
       "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth");
  newKey(p.ClientKey);
  sign(p, dir, p.ClientKey, p.ClientCert, "scraper", "extendedKeyUsage=clientAuth");
  newKey(p.RogueKey);
  run("openssl req -x509 -new -key '" + p.RogueKey + "' -subj '/CN=rogue' -days 2 -out '" +
      p.RogueCert + "'");
  newKey(p.OtherKey);
  return p;
}

// Owns the folder, so the files go at exit.
struct SharedFiles {
  TempDir Dir;
  TestPki Pki = makeTestPki(Dir.Path());
};

}  // namespace

const TestPki& SharedPki() {
  static const SharedFiles files;
  return files.Pki;
}

void RenewServerCert(const TestPki& pki, const std::string& certPath, const std::string& keyPath,
                     const std::string& commonName) {
  std::string dir = certPath.substr(0, certPath.rfind('/'));
  std::string key = keyPath + ".new";
  std::string cert = certPath + ".new";
  newKey(key);
  sign(pki, dir, key, cert, commonName,
       "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth");
  // Each file replaced at once, key first, as a careful renewal does.
  run("mv '" + key + "' '" + keyPath + "'");
  run("mv '" + cert + "' '" + certPath + "'");
}

}  // namespace vantrel::testing
