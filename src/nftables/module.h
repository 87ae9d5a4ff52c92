#pragma once

// Whether the kernel has nf_tables already, for `enabled: auto`: nfnetlink
// loads the module on the first request to it, so auto must ask only when
// the module is there.

#include <optional>
#include <string>

namespace vantrel::nftables {

// What the system shows of its modules. A file that is not there is empty.
struct ModuleProbe {
  bool SysModule = false;                  // /sys/module/nf_tables exists
  std::optional<std::string> ProcModules;  // /proc/modules
  std::optional<std::string> Builtin;      // /lib/modules/$(uname -r)/modules.builtin
};

// True when nf_tables is loaded (in /sys/module or /proc/modules), built
// into the kernel (modules.builtin), or when the kernel has no module
// support at all (no /proc/modules: a request can load nothing). Pure.
bool ModuleThere(const ModuleProbe& probe);

// Reads the probe from the running system.
ModuleProbe ReadModuleProbe();

}  // namespace vantrel::nftables
