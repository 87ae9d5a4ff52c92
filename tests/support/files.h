#pragma once

#include <string>

namespace vantrel::testing {

// A fresh temporary directory; the caller removes it.
std::string MakeTempDir();

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the file's content.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace vantrel::testing
