/*
 * Turns the sockets passed by the service manager into at most one HTTP listener, and takes
 * ownership of them all before it judges their number.
 */
#include "src/server/activation.h"

#include <systemd/sd-daemon.h>

#include <vector>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "src/logger/logger.h"

namespace vantrel::server {

std::expected<std::optional<http::Listener>, Error> PassedListener(std::string_view address) {
  const int count = ::sd_listen_fds(1);
  // A failure comes back as a negated errno, so the sign is turned before SystemError reads it.
  if (count < 0) return std::unexpected(SystemError("socket activation", -count));
  if (count == 0) return std::nullopt;
  // Owned from here, so that every passed descriptor is closed on a refusal.
  std::vector<UniqueFd> passed;
  // Passed descriptors are consecutive from SD_LISTEN_FDS_START, which is 3: a count of 2 means 3
  // and 4.
  for (int i = 0; i < count; ++i) passed.emplace_back(SD_LISTEN_FDS_START + i);
  if (count > 1) {
    return std::unexpected(Error{fmt::format(
        "socket activation: {} sockets passed; vantrel serves on one (one ListenStream= in the socket unit)",
        count)});
  }
  auto adopted = http::AdoptListener(std::move(passed.front()));
  if (!adopted) return std::unexpected(Error{"socket activation: " + adopted.error().Message});
  if (!http::BoundTo(*adopted, address)) {
    logger::Warnf("Serving on {}, the socket the service manager passed, not on the configured address {}",
                  adopted->Display, address);
  }
  return std::optional<http::Listener>(std::move(*adopted));
}

}  // namespace vantrel::server
