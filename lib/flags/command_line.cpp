#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "lib/flags/application.h"

namespace vantrel::flags {
namespace {

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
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
  // A union member is never destroyed, so nothing at exit can see the table
  // half torn down. program_invocation_name is argv[0], set before main.
  union Holder {
    Holder() : app(program_invocation_name != nullptr ? program_invocation_name : "") {}
    ~Holder() {}
    Application app;
  };
  static Holder holder;
  return holder.app;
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
