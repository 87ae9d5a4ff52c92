#include "src/utils/notify.h"

#include <systemd/sd-daemon.h>

#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "lib/base/never_destroyed.h"

namespace vantrel::utils {
namespace {

// A refused message (the manager gone, the socket full) is no reason to
// stop serving: the result is not looked at.
void send(const std::string& message) { (void)::sd_notify(0, message.c_str()); }

// The two halves of the status line: the serving state and the reason of a
// failed last reload. Under the lock while sent, so two senders cannot
// leave an older line last.
struct statusLine {
  std::mutex mu;
  std::string serving;
  std::string reloadFailure;
};

statusLine& status() {
  static NeverDestroyed<statusLine> line;
  return *line;
}

void sendStatus(statusLine& line) {
  std::string text = line.serving;
  if (!line.reloadFailure.empty()) {
    if (!text.empty()) text += "; ";
    text += "last reload failed: " + line.reloadFailure;
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  send("STATUS=" + text);
}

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
  statusLine& line = status();
  std::lock_guard lock(line.mu);
  line.serving = std::string(text);
  sendStatus(line);
}

void NotifyReloadResult(std::optional<std::string_view> reason) {
  statusLine& line = status();
  std::lock_guard lock(line.mu);
  line.reloadFailure = reason ? std::string(*reason) : std::string();
  sendStatus(line);
}

}  // namespace vantrel::utils
