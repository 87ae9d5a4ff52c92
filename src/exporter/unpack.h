#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "lib/base/error.h"
#include "src/config/settings.h"

namespace vantrel::exporter {

// Larger configuration files are refused by both passes (ReadRegularFile,
// which also refuses what is not a regular file: a FIFO would hang start-up).
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{16} << 20;

// The second reading pass: decodes the first document of the file named by
// the config option into a copy of target, which replaces target on success.
// A file whose status cannot be read is logged and counts as success; a file
// that cannot be opened is logged and returned; one without a document
// gives yaml::kErrEOF. Decoding errors, and a file that is not a regular one
// or is too large, are returned, not logged.
[[nodiscard]] std::expected<void, vantrel::Error> Unpack(config::Settings& target);
// The same pass over the file at path.
[[nodiscard]] std::expected<void, vantrel::Error> Unpack(const std::string& path,
                                                         config::Settings& target);

}  // namespace vantrel::exporter
