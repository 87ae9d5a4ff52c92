#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "src/config/settings.h"

namespace vantrel::exporter {

// Larger configuration files are refused (ReadRegularFile, which also
// refuses what is not a regular file: a FIFO would hang start-up).
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{16} << 20;

// What the scrape settings' pass made of the file.
struct Unpacked {
  config::Settings Settings;        // empty when the pass failed
  std::vector<std::string> Errors;  // lines to log at error as the pass goes
  std::optional<Error> Failure;     // why the settings could not be decoded
};

// The second reading pass, over the file's one read at path: decodes the
// first document into the scrape settings. A file that is not there is
// logged ("<path> file not found") and counts as success; one that could
// not be opened is logged and fails; one without a document fails with
// yaml::kErrEOF; a file that is not a regular one or is too large, and
// decoding errors, fail without a line. Pure: the caller logs.
Unpacked Unpack(const std::string& path, const std::expected<std::string, Error>& file);

}  // namespace vantrel::exporter
