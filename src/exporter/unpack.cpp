#include "src/exporter/unpack.h"

#include <sys/stat.h>

#include "lib/base/read_file.h"
#include "lib/yaml/decode.h"
#include "src/exporter/config_schema.h"
#include "src/exporter/flags.h"
#include "src/logger/logger.h"

namespace vantrel::exporter {

std::expected<void, vantrel::Error> Unpack(config::Settings& target) {
  return Unpack(ConfigFileFlag(), target);
}

std::expected<void, vantrel::Error> Unpack(const std::string& path, config::Settings& target) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    logger::Errorf("{} file not found", path);
    return {};
  }
  auto text = ReadRegularFile(path, kMaxConfigFileSize);
  if (!text) {
    // A file that was opened but is not one to read (a directory, a FIFO,
    // too large) fails the pass as undecodable text does: returned only.
    if (text.error().Message.starts_with("open ")) {
      logger::Errorf("Failed to open config file: {}", text.error().Message);
    }
    return std::unexpected(text.error());
  }
  auto doc = yaml::ComposeFirst(*text);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return std::unexpected(yaml::kErrEOF);
  config::Settings decoded = target;
  if (auto decodedOk = yaml::Decode(**doc, SettingsFields(), decoded); !decodedOk) return decodedOk;
  target = std::move(decoded);
  return {};
}

}  // namespace vantrel::exporter
