#pragma once

// Socket activation: serving on a listening socket the service manager
// opened and passed (LISTEN_FDS and LISTEN_PID naming this process).

#include <expected>
#include <optional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/listener.h"

namespace vantrel::server {

// The passed listening socket, or nullopt when none was passed. An error
// when a passed socket is not a listening TCP socket, or when more than one
// was passed: serving elsewhere than the unit says must not start. Warns
// once when the socket is not bound where address would bind, so that a
// wider exposure than configured is never silent. Takes the variables out of
// the environment, so no child process sees them.
[[nodiscard]] std::expected<std::optional<http::Listener>, Error> PassedListener(std::string_view address);

}  // namespace vantrel::server
