#pragma once

#include <string>

#include "tests/support/files.h"

namespace vantrel::testing {

// Moves the calling process into a new network namespace with loopback up,
// so ipset fixtures and listeners never touch the host's own. Call before any
// thread is started. On failure (not root) returns false with the reason.
bool EnterPrivateNetns(std::string* why);

// Runs a shell command; returns its exit status (-1 when it could not run).
int Shell(const std::string& command);

}  // namespace vantrel::testing
