/*
 * Provides temporary directories and whole-file reads and writes for tests. A TempDir owns the
 * directory named by path, and an empty path owns nothing; moves empty the source, so two objects
 * never remove the same directory.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace vantrel::testing {

TempDir::TempDir() : path("/tmp/vantrel-test-XXXXXX") {
  // mkdtemp replaces the X's in place, so path then holds the real name.
  if (::mkdtemp(path.data()) == nullptr) std::abort();
}

TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ec;  // a test that failed halfway may leave odd modes: best effort
  std::filesystem::remove_all(path, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path(std::exchange(other.path, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // old takes the current directory and removes it when this block ends, after path has its new
    // value.
    TempDir old(std::move(*this));
    path = std::exchange(other.path, {});
  }
  return *this;
}

std::string TempDir::operator/(std::string_view name) const {
  std::string out = path;
  out += '/';
  out += name;
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::size_t OpenDescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace vantrel::testing
