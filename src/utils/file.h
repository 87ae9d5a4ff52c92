#pragma once

#include <sys/stat.h>

#include <string>

namespace vantrel::utils {

// True when the status of the path can be read; false on any error, so a
// path behind an unreadable directory counts as absent.
//
// Defined here rather than in a .cpp: the logger uses it, and this library
// links the logger, so a compiled definition would tie the two in a cycle.
inline bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vantrel::utils
