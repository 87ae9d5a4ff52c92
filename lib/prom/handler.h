#pragma once

#include <memory>

#include "lib/http/handler.h"
#include "lib/prom/registry.h"

namespace vantrel::prom {

// The exposition handler: gathers the registry on the request's thread, with
// the time the request was read as the gather's context, and answers in the negotiated format and compression, or 500 with the gather's
// error. Every method is answered alike. No limits, no logging.
http::Handler HandlerFor(std::shared_ptr<Registry> registry);

}  // namespace vantrel::prom
