#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::testing {

// A fresh temporary directory under /tmp, removed with all it holds when the
// owner goes. Aborts the test binary when none can be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // The path of an entry: dir / "name".
  std::string operator/(std::string_view name) const;

 private:
  std::string path;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the file's content.
void WriteFile(const std::string& path, const std::string& content);

// How many descriptors this process holds open now (the entries of
// /proc/self/fd, the one listing them included).
std::size_t OpenDescriptorCount();

}  // namespace vantrel::testing
