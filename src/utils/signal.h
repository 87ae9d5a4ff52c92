#pragma once

#include <functional>

namespace vantrel::utils {

// The first thing main does: SIGPIPE, SIGUSR1 and SIGUSR2 are ignored, and
// SIGHUP is caught and kept as a reload request for HandleSignals, so none of
// them can end the process, not even while it starts. SIGINT and SIGTERM keep
// their default action until HandleSignals subscribes.
void InstallProcessSignals();

// Subscribes to SIGINT and SIGTERM, blocks until the first arrives, logs it
// and calls the callback once. The signals keep their default action until
// this subscribes; after the first one they get it back, so a second signal
// ends a stuck shutdown at once. subscribed, when given, is called as soon as
// the signals are caught, so the caller can wait for that before it serves.
// Each SIGHUP before the first SIGINT or SIGTERM (including one that came
// while the process started) calls reload, on this thread, one at a time.
void HandleSignals(const std::function<void()>& callback,
                   const std::function<void()>& subscribed = {},
                   const std::function<void()>& reload = {});

// "interrupt", "terminated", "hangup", or "signal".
const char* SignalText(int sig);

}  // namespace vantrel::utils
