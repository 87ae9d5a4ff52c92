#include "src/utils/notify.h"

#include <systemd/sd-daemon.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

namespace vantrel::utils {
namespace {

// A refused message (the manager gone, the socket full) is no reason to
// stop serving: the result is not looked at.
void send(const std::string& message) { (void)::sd_notify(0, message.c_str()); }

}  // namespace

void NotifyReady() { send("READY=1"); }

void NotifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                            static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec));
}

void NotifyStopping() { send("STOPPING=1"); }

void NotifyStatus(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  send("STATUS=" + line);
}

}  // namespace vantrel::utils
