#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/unique_fd.h"

namespace vantrel::testing {

// A unix datagram socket in a temporary folder, where a service manager
// would receive notification messages.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path; }
  // The next message; nullopt when none came within timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);
  // Messages up to and including the first that starts with prefix; the
  // last element is that one, or absent when the timeout passed first.
  std::vector<std::string> Until(std::string_view prefix, std::chrono::milliseconds timeout);

 private:
  std::string dir;
  std::string path;
  UniqueFd fd;
};

}  // namespace vantrel::testing
