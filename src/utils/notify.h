#pragma once

// Messages to the service manager (systemd's notification protocol). Without
// NOTIFY_SOCKET in the environment each call does nothing. Safe from any
// thread: every call is one datagram.

#include <optional>
#include <string_view>

namespace vantrel::utils {

// The service is up: its listening socket is open.
void NotifyReady();
// A reload begins; NotifyReady ends it. Carries the monotonic clock, which
// newer service managers use to tell this reload from an earlier one.
void NotifyReloading();
// The service has begun to stop.
void NotifyStopping();
// A one-line status shown by systemctl status. Line ends become spaces: the
// protocol is line-based. While the last reload is a failed one, its reason
// follows the text.
void NotifyStatus(std::string_view text);
// The last reload failed for reason, or (nullopt) succeeded, which drops an
// earlier failure from the status. Sends the status again.
void NotifyReloadResult(std::optional<std::string_view> reason);

}  // namespace vantrel::utils
