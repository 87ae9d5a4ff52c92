#pragma once

// The configuration the daemon goes by, made in one step from the command
// line's values and the configuration file's bytes, the same at start and
// at every reload: each text is read and checked here, once, into the
// types the running parts take. Pure: no file is read and nothing is
// logged; what to tell the operator comes back with the value, for the
// caller to log where the daemon always has.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/server.h"
#include "src/config/settings.h"
#include "src/exporter/config.h"
#include "src/metrics/ipset.h"
#include "src/nftables/collector.h"
#include "src/server/options.h"

namespace vantrel::server {

// One read of the configuration file: its bytes, or why there are none.
using FileBytes = std::expected<std::string, Error>;

// Reads the file at path once, for one load (regular files only, up to
// exporter::kMaxConfigFileSize).
FileBytes ReadConfigFile(const std::string& path);

// The log section as the logger takes it.
struct LogSettings {
  std::string Level;  // a name the logger reads, warning of names it does not know
  std::string Path;
  // Bytes; a text that does not read fails the logging step at start and
  // refuses a reload.
  std::expected<std::int64_t, Error> MaxSize{0};
  std::chrono::nanoseconds MaxAge{0};
  bool operator==(const LogSettings&) const = default;
};

// The configuration in force: the records as the file gave them, and beside
// them what each running part takes, checked. Immutable once made; a new
// configuration is a new value, shared as std::shared_ptr<const Configuration>.
struct Configuration {
  exporter::Config File;      // the file's exporter record; defaults where it says nothing
  config::Settings Settings;  // the scrape settings
  RateLimitOptions RateLimit;
  std::string ConfigFile;     // where the file was read from
  LogSettings Log;
  std::string ListenAddress;  // "address:port"
  metrics::IPSetOptions IPSet;
  nftables::NftablesOptions Nftables;
  http::ServerOptions Web;    // connections, buffered answers, timeouts
  std::string WebConfigFile;  // taken against ConfigFile's folder; empty: none
  bool operator==(const Configuration&) const = default;
};

enum class Severity { Info, Warning, Error };
struct Message {
  Severity Level = Severity::Info;
  std::string Text;
  bool operator==(const Message&) const = default;
};

// What a load has to tell, by the step of set-up that tells it.
struct Messages {
  // While the file is read: a missing file, unknown keys, what was loaded,
  // values replaced, keys kept until a restart.
  std::vector<Message> Read;
  // The logging step: limits that keep almost no log.
  std::vector<std::string> Log;
  // The HTTP step: web values replaced or lowered.
  std::vector<std::string> Web;
  // The scrape settings' own pass, at start: a missing file; and why they
  // could not be decoded (their defaults stand).
  std::vector<Message> Scrape;
  std::optional<Error> Unpacked;
  bool operator==(const Messages&) const = default;
};

struct Loaded {
  // The configuration; or why the file cannot be used, with the texts the
  // operator sees ("Failed to read config file: …", "Failed to parse
  // config file: …"), which stops the start and refuses a reload.
  std::expected<Configuration, Error> Value;
  Messages Said;
};

// What a load takes besides the file.
struct LoadInput {
  CommandLine Options;
  // At start: the record the file is decoded over (the built-in defaults).
  exporter::Config Base = exporter::kDefaultConfig;
  // At a reload: the configuration in force. The file is decoded over the
  // built-in defaults; the keys a restart must change keep their running
  // values, with one warning; only what is new is warned about.
  const Configuration* Running = nullptr;
  // The open-file limit, which bounds web.max_connections.
  std::uint64_t OpenFileLimit = 0;
};

// The one step. A missing file (ENOENT) gives the defaults at start and
// refuses a reload; anything else that cannot be read or decoded, an
// unknown or repeated key in the web: or nftables: section, and a value
// of nftables: that does not mean anything stop the start and refuse a
// reload.
Loaded Load(const LoadInput& in, const FileBytes& file);

// The configuration of a record alone, as the daemon holds it before set-up.
Configuration Configure(exporter::Config file, const CommandLine& options, std::uint64_t openFileLimit);

}  // namespace vantrel::server
