#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "lib/base/error.h"
#include "src/config/settings.h"

namespace vantrel::exporter {

// Larger configuration files are refused: both passes read at start-up, and
// a path such as /dev/zero never ends.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{16} << 20;

// The whole file, at most kMaxConfigFileSize bytes; only a regular file is
// read, and opening never blocks. Errors read like "open /x.yaml: no such
// file or directory", "read /etc: is a directory" or "read /x: not a regular
// file"; Errno is ENOENT only for a file that is not there.
std::expected<std::string, Error> ReadConfigFile(const std::string& path);

// The second reading pass: decodes the first document of the file named by
// the config option into a copy of target, which replaces target on success.
// A file whose status cannot be read is logged and counts as success; a file
// that cannot be opened is logged and returned; one without a document
// gives yaml::kErrEOF. Decoding errors are returned, not logged.
[[nodiscard]] std::expected<void, vantrel::Error> Unpack(config::Settings& target);
// The same pass over the file at path.
[[nodiscard]] std::expected<void, vantrel::Error> Unpack(const std::string& path,
                                                         config::Settings& target);

}  // namespace vantrel::exporter
