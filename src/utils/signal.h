#pragma once

#include <functional>

namespace vantrel::utils {

// Subscribes to SIGINT and SIGTERM, blocks until the first arrives, logs it
// and calls the callback once. The signals keep their default action until
// this subscribes; after the first one they get it back, so a second signal
// ends a stuck shutdown at once. subscribed, when given, is called as soon as
// the signals are caught, so the caller can wait for that before it serves.
void HandleSignals(const std::function<void()>& callback,
                   const std::function<void()>& subscribed = {});

// "interrupt", "terminated", or "signal N".
const char* SignalText(int sig);

}  // namespace vantrel::utils
