/*
 * Gathers what /sys, /proc and the module tree show of nf_tables, then judges that snapshot
 * without touching the system again, so that no request that could load the module is sent.
 */
#include "src/nftables/module.h"

#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "lib/base/c_ptr.h"
#include "lib/base/read_file.h"

namespace vantrel::nftables {
namespace {

// Whether any line of text satisfies f.
template <typename F>
bool anyLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (f(text.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

std::optional<std::string> readSmall(const std::string& path) {
  // Both files are a few KiB; a bound keeps a strange one from costing more.
  auto text = ReadRegularFile(path, 4 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

bool ModuleThere(const ModuleProbe& p) {
  if (p.SysModule) return true;
  if (!p.ProcModules) return true;
  // The space ends the name column, so a module whose name merely starts with nf_tables does not
  // match.
  if (anyLine(*p.ProcModules, [](std::string_view l) { return l.starts_with("nf_tables "); })) return true;
  return p.Builtin && anyLine(*p.Builtin, [](std::string_view l) {
           return l == "nf_tables.ko" || l.ends_with("/nf_tables.ko");
         });
}

ModuleProbe ReadModuleProbe() {
  ModuleProbe p;
  std::error_code ec;
  p.SysModule = std::filesystem::exists("/sys/module/nf_tables", ec);
  // A file that exists but cannot be opened leaves an empty string, not nullopt: ModuleThere takes
  // nullopt for a kernel without module support and would answer true.
  p.ProcModules = std::filesystem::exists("/proc/modules", ec) ? std::optional(std::string()) : std::nullopt;
  if (p.ProcModules) {
    // /proc files report no size: read as they come.
    if (CPtr<std::FILE, ::fclose> f{std::fopen("/proc/modules", "re")}) {
      char buf[4096];
      std::size_t n;
      // The size is checked before each append, so the text may pass 4 MiB by less than one
      // buffer.
      while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0 && p.ProcModules->size() < (4u << 20)) {
        p.ProcModules->append(buf, n);
      }
    }
  }
  utsname u{};
  if (::uname(&u) == 0) p.Builtin = readSmall(std::string("/lib/modules/") + u.release + "/modules.builtin");
  return p;
}

}  // namespace vantrel::nftables
