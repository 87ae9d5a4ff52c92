#pragma once

#include <string>

namespace vantrel::testing {

// Certificates made by the openssl tool at test time, so no key material
// lives in the repository. EC P-256 keys: quick to make. The server
// certificate names localhost and 127.0.0.1.
struct TestPki {
  std::string CaCert, CaKey;          // the CA that signs the server and the client
  std::string ServerCert, ServerKey;
  std::string ClientCert, ClientKey;  // signed by the CA
  std::string RogueCert, RogueKey;    // self-signed: no CA we trust made it
  std::string OtherKey;               // a key that matches no certificate
};

// The test binary's PKI: made on first use (thread-safe), in a folder of its
// own that goes when the binary exits. Read-only for tests: one that changes
// a file copies it into its own folder first. Aborts when openssl fails.
const TestPki& SharedPki();

// A server certificate and key signed by the same CA, with a new key, as a
// renewal would bring. Written to certPath and keyPath.
void RenewServerCert(const TestPki& pki, const std::string& certPath, const std::string& keyPath,
                     const std::string& commonName);

}  // namespace vantrel::testing
