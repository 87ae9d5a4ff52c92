// Arguments are the input split at NUL bytes. Any vector must end in values
// or an error message; the first argument also goes through the URI check,
// and the input size picks a help width.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/flags/application.h"
#include "src/config/flags.h"
#include "src/exporter/flags.h"
#include "src/server/options.h"
#include "src/utils/validate_uri.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static flags::Application& app = []() -> flags::Application& {
    static flags::Application table("vantrel");
    config::RegisterFlags(table);
    exporter::RegisterFlags(table);
    server::RegisterFlags(table);
    return table;
  }();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    std::size_t end = input.find('\0', start);
    args.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  auto outcome = app.Parse(args);
  if (!outcome && outcome.error().Message.empty()) __builtin_trap();

  (void)utils::ValidateURI(args.front());
  std::string redacted = utils::RedactURI(args.front());
  if (args.front().find(':') == std::string::npos && redacted != args.front()) __builtin_trap();

  std::string help = app.Help(static_cast<std::int64_t>(size % 120) - 10);
  if (!help.starts_with("usage: ")) __builtin_trap();
  return 0;
}
