/*
 * Builds a random-salt setting for the cost, then hashes the password with it; failure at either
 * step aborts.
 */
#include "tests/support/bcrypt.h"

#include <crypt.h>

#include <cstdio>
#include <cstdlib>

namespace vantrel::testing {

std::string BcryptHash(const std::string& password, int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  const char* hash = nullptr;
  if (crypt_gensalt_rn("$2y$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
    hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  // libxcrypt marks a failure with a hash starting with '*'.
  if (hash == nullptr || hash[0] == '*') {
    std::fprintf(stderr, "bcrypt: cannot hash at cost %d\n", cost);
    std::abort();
  }
  // hash points into data, so the returned std::string copies it before that local goes away.
  return hash;
}

}  // namespace vantrel::testing
