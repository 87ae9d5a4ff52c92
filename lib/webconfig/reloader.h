#pragma once

// The web configuration as the server uses it, and its reloading: each new
// connection asks for the current one, which is read again first when the
// file or a file it names has changed. A change that cannot be used keeps the
// last good configuration.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/webconfig/basic_auth.h"
#include "lib/webconfig/tls_context.h"
#include "lib/webconfig/web_config.h"

namespace vantrel::webconfig {

// A loaded web configuration. Immutable; a connection keeps the one it
// started with.
struct Site {
  WebConfig Config;
  std::shared_ptr<TlsContext> Tls;  // null: plain HTTP
  // The served certificate's end of validity, Unix seconds; with TLS only.
  std::optional<std::int64_t> CertNotAfter;
  // What works but will surprise (ConfigWarnings), one line each, starting
  // with "web configuration <path>: ".
  std::vector<std::string> Warnings;
};

// Reads, checks and builds, TLS context included: the one place a site is
// made, at start and at each reload. Errors start with "web configuration
// <path>: " (or "web configuration: " when the file cannot be read).
std::expected<Site, Error> LoadSite(const std::filesystem::path& path);

// What tells a file apart from its previous version without reading it.
struct FileStamp {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  std::int64_t ModifiedNs = 0;
  int Errno = 0;  // stat failed: the rest is zero
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampFile(const std::filesystem::path& path);

// Thread-safe.
class Reloader {
 public:
  // Loads the file once; an error there is the caller's to report, and so
  // are the first site's warnings. logError gets one line for each change
  // that could not be used, logWarning the warnings of each one taken and
  // logInfo one line for each one taken, naming what changed. TLS on or
  // off, authentication on or off and client_auth_type are fixed by the
  // first load: a change to any of them is refused.
  [[nodiscard]] static std::expected<std::unique_ptr<Reloader>, Error> New(
      std::filesystem::path path, std::function<void(std::string_view)> logError,
      std::function<void(std::string_view)> logWarning = {},
      std::function<void(std::string_view)> logInfo = {});

  // For each new connection: the configuration to serve it with. Stats
  // every file; a change is read, and its TLS context built, on the
  // calling thread: with TLS, the HTTP server calls it from a handshake
  // thread. A change refused here is logged once, when it is first seen.
  std::shared_ptr<const Site> Current();
  // The configuration last taken, without looking at the files: for a
  // caller that looks (Current) only now and then.
  std::shared_ptr<const Site> Loaded();

  // For a reload: reads a change as Current does, but tells instead of
  // logging: the refused change still pending, if any (the files are as
  // they were when it was refused, found now or before), or what a change
  // taken now has to tell.
  struct Reread {
    std::optional<Error> Refused;
    std::vector<std::string> Warnings;  // of a change taken now
    std::optional<std::string> Taken;   // "Reloaded web configuration …: changed …"
  };
  Reread ReadAgain();

  // Null when the configuration names no users. Whether TLS and
  // authentication are on is fixed by the first load.
  BasicAuth* Auth() const { return auth.get(); }
  bool TlsOn() const { return tlsOn; }

 private:
  Reloader() = default;
  std::vector<std::filesystem::path> watchedFiles(const WebConfig& config) const;
  std::vector<FileStamp> stamp(const std::vector<std::filesystem::path>& files) const;
  void refuse(const Error& err, std::vector<FileStamp> stamps, Reread* told);
  // Current and ReadAgain; under mutex. With told, nothing is logged: it
  // is told there.
  void update(Reread* told);

  std::filesystem::path path;
  std::function<void(std::string_view)> logError;
  std::function<void(std::string_view)> logWarning;
  std::function<void(std::string_view)> logInfo;
  bool tlsOn = false;
  std::optional<ClientAuth> clientAuthType;
  std::unique_ptr<BasicAuth> auth;

  std::mutex mutex;
  std::shared_ptr<const Site> site;
  std::vector<std::filesystem::path> watched;  // the web configuration first
  std::vector<FileStamp> good;                  // stamps of what site was read from
  std::optional<std::vector<FileStamp>> failed; // stamps of the change last refused
  std::optional<Error> refused;                 // and why
};

}  // namespace vantrel::webconfig
