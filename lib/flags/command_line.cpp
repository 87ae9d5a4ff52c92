#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "lib/base/never_destroyed.h"
#include "lib/base/write_all.h"
#include "lib/flags/application.h"

namespace vantrel::flags {
namespace {

void writeStderr(std::string_view text) {
  // A failure has nowhere left to be reported.
  (void)WriteAll(STDERR_FILENO, text);
}

// An integer as strconv.Atoi reads it: optional sign, decimal digits.
std::optional<std::int64_t> envInteger(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

}  // namespace

Application& CommandLine() {
  // Never destroyed, so nothing at exit can see the table half torn down.
  // program_invocation_name is argv[0], set before main.
  static NeverDestroyed<Application> app(program_invocation_name != nullptr ? program_invocation_name
                                                                            : "");
  return *app;
}

std::int64_t HelpWidth() {
  if (auto columns = envInteger(std::getenv("COLUMNS"))) return *columns;
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void Application::ParseOrExit(std::span<const std::string> args) {
  auto outcome = Parse(args);
  if (!outcome) {
    writeStderr(fmt::format("{}: error: {}, try --help\n", name, outcome.error().Message));
    std::exit(1);
  }
  if (outcome->Help) {
    writeStderr(Help(HelpWidth()));
    std::exit(0);
  }
}

}  // namespace vantrel::flags
