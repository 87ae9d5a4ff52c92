#pragma once

#include <cstddef>
#include <string_view>

#include "lib/http/handler.h"

namespace vantrel::server {

// The site icon: an ICO file of one 32x32 image at 32 bits per pixel with
// alpha, a blue tile with a "V" cut out. Built once, on first use.
std::string_view IconBytes();
inline constexpr std::size_t kIconSize = 6 + 16 + 40 + 32 * 32 * 4 + 32 * 4;

// The icon handler: the same bytes for every method. Read-only.
struct favicon {
  std::string_view body = IconBytes();

  void ServeHTTP(const http::Request& request, http::Response& response) const;
};

// The icon handler in the route table's shape.
http::Handler FaviconHandler();

}  // namespace vantrel::server
