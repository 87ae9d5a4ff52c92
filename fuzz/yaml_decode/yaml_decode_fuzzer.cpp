// Decodes arbitrary bytes as a configuration file, in one piece and as a
// stream read in small pieces. libyaml checks the encoding of a whole input
// buffer ahead of the parse, so the text may fail on a bad byte after the
// first document that the stream never reads; whatever the text decodes,
// the stream must decode alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/yaml/decode.h"
#include "src/exporter/config_schema.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  exporter::Config whole = exporter::kDefaultConfig;
  auto wholeDone = yaml::Unmarshal(text, exporter::ConfigFields(), whole);

  std::size_t served = 0;
  yaml::Reader reader = [&](std::span<char> buf) -> std::expected<std::size_t, Error> {
    std::size_t n = std::min({buf.size(), text.size() - served, std::size_t{13}});
    std::copy_n(text.data() + served, n, buf.data());
    served += n;
    return n;
  };
  exporter::Config streamed = exporter::kDefaultConfig;
  auto streamDone = yaml::DecodeStream(reader, exporter::ConfigFields(), streamed);

  config::Settings settings;
  (void)yaml::Unmarshal(text, exporter::SettingsFields(), settings);

  if (!wholeDone) return 0;
  // The stream reports a missing document as EOF where the text succeeds.
  if (!streamDone && streamDone.error().Code == yaml::DecodeErrc::NoDocument) {
    if (whole != exporter::kDefaultConfig) std::abort();
    return 0;
  }
  if (!streamDone || whole != streamed) std::abort();
  return 0;
}
