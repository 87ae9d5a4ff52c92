#include "tests/support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace vantrel::testing {

bool EnterPrivateNetns(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (why) *why = "unshare(CLONE_NEWNET): " + ErrnoText(errno);
    return false;
  }
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) {
    if (why) *why = "SIOCGIFFLAGS lo: " + ErrnoText(errno);
    return false;
  }
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) {
    if (why) *why = "SIOCSIFFLAGS lo: " + ErrnoText(errno);
    return false;
  }
  return true;
}

int Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

}  // namespace vantrel::testing
