#pragma once

#include <functional>

namespace vantrel::utils {

// Subscribes to SIGINT and SIGTERM, blocks until the first arrives, logs it
// and calls the callback once. The signals keep their default action until
// this subscribes; after the first one they get it back, so a second signal
// ends a stuck shutdown at once.
void HandleSignals(const std::function<void()>& callback);

// "interrupt", "terminated", or "signal N".
const char* SignalText(int sig);

}  // namespace vantrel::utils
