#pragma once

// Helpers shared by the logger tests: captured standard streams and a
// recording log output; the file helpers come from tests/support.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/logger/logger.h"
#include "tests/support/files.h"

namespace vantrel::logger::testing {

using ::vantrel::testing::TempDir;
using ::vantrel::testing::ReadFile;
using ::vantrel::testing::WriteFile;

// Names of the entries of dir, sorted.
inline std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sends fd (1 or 2) into a temp file until Take() or destruction.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd(fd) {
    char tmpl[] = "/tmp/vantrel-fd-XXXXXX";
    file = ::mkstemp(tmpl);
    ::unlink(tmpl);
    saved = ::dup(fd);
    ::dup2(file, fd);
  }
  ~CapturedFd() {
    restore();
    ::close(file);
  }
  std::string Take() {
    restore();
    std::string out;
    ::lseek(file, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = ::read(file, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved < 0) return;
    ::dup2(saved, fd);
    ::close(saved);
    saved = -1;
  }
  int fd;
  int file = -1;
  int saved = -1;
};

// Keeps every line the logger hands over.
class Recorder : public Output {
 public:
  std::expected<std::size_t, Error> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return line.size();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::move(lines);
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

// Puts the process-wide logger back into its console form.
inline void ResetLogger() {
  SetOutput(nullptr);
  SetReportCaller(false);
  InitDefaultLog();
}

}  // namespace vantrel::logger::testing
