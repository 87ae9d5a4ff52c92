// Parses arbitrary bytes as a web configuration file. Whatever it accepts
// must hold what the server relies on: bcrypt hashes only, header values
// without control characters, a certificate and its key together, and an
// error that fits on one line (it becomes the daemon's last line).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/webconfig/web_config.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = webconfig::ParseWebConfig(text, "/etc/quensa-exporter");
  if (!got) {
    if (got.error().Message.empty() || got.error().Message.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  for (const auto& user : got->Users) {
    if (!webconfig::IsBcryptHash(user.Hash)) std::abort();
  }
  for (const auto& [name, value] : got->Headers) {
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  if (got->Tls && (got->Tls->CertFile.empty() || got->Tls->KeyFile.empty())) std::abort();
  return 0;
}
