#include "src/exporter/unpack.h"

#include <cerrno>

#include "lib/base/read_file.h"
#include "lib/yaml/decode.h"
#include "src/exporter/config_schema.h"

namespace vantrel::exporter {

Unpacked Unpack(const std::string& path, const std::expected<std::string, Error>& file) {
  Unpacked out;
  if (!file) {
    if (file.error().Errno == ENOENT) {
      out.Errors.push_back(path + " file not found");
      return out;
    }
    // A file that was opened but is not one to read (a directory, a FIFO,
    // too large) fails the pass as undecodable text does: returned only.
    if (file.error().Code == ReadFileErrc::OpenFailed) out.Errors.push_back("Failed to open config file: " + file.error().Message);
    out.Failure = file.error();
    return out;
  }
  auto doc = yaml::ComposeFirst(*file);
  if (!doc) {
    out.Failure = doc.error();
    return out;
  }
  if (!*doc) {
    out.Failure = yaml::kErrEOF;
    return out;
  }
  config::Settings decoded;
  if (auto ok = yaml::Decode(**doc, SettingsFields(), decoded); !ok) {
    out.Failure = ok.error();
    return out;
  }
  out.Settings = std::move(decoded);
  return out;
}

}  // namespace vantrel::exporter
