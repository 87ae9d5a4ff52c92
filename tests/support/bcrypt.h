#pragma once

#include <string>

namespace vantrel::testing {

// A bcrypt hash ($2y$) of password at the given cost, as htpasswd -B makes
// them. Aborts the test binary when libcrypt cannot make one.
std::string BcryptHash(const std::string& password, int cost);

}  // namespace vantrel::testing
