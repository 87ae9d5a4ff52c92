/*
 * Turns a web configuration file into an immutable Site and keeps the served one in step with the
 * disk. LoadSite reads and parses the file, then builds the TLS context; a reload runs the same
 * two halves with its own checks in between. Current and ReadAgain both go through update, which
 * compares fresh stamps of the watched files with those of the Site in use and of the change last
 * refused, so unchanged files cost a stat and no read. A new Site replaces the old one only once
 * it is fully built, under the mutex; connections holding the old one keep it alive.
 */
#include "lib/webconfig/reloader.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/base/read_file.h"

namespace vantrel::webconfig {
namespace {

Error prefixed(const std::filesystem::path& path, const Error& err) {
  return Error{fmt::format("web configuration {}: {}", path.string(), err.Message), err.Errno};
}

std::string onOff(bool on) { return on ? "on" : "off"; }

std::optional<ClientAuth> clientAuth(const WebConfig& config) {
  if (!config.Tls) return std::nullopt;
  return config.Tls->ClientAuthType;
}

// What a reload changed, as "certificate, users"; files by their content.
std::string changes(const WebConfig& before, const WebConfig& after, const std::vector<FileStamp>& beforeStamps,
                    const std::vector<FileStamp>& afterStamps) {
  std::vector<std::string> parts;
  // i is the place in watchedFiles' list: 1 certificate, 2 key, 3 client CA. Another path counts
  // as changed whatever it holds; under the same path the stamps decide, so a file rewritten with
  // identical bytes counts too.
  auto fileChanged = [&](std::size_t i, const std::filesystem::path& was, const std::filesystem::path& is) {
    return was != is || i >= beforeStamps.size() || i >= afterStamps.size() || beforeStamps[i] != afterStamps[i];
  };
  if (before.Tls && after.Tls) {
    if (fileChanged(1, before.Tls->CertFile, after.Tls->CertFile)) parts.push_back("certificate");
    if (fileChanged(2, before.Tls->KeyFile, after.Tls->KeyFile)) parts.push_back("key");
    bool caBefore = !before.Tls->ClientCaFile.empty(), caAfter = !after.Tls->ClientCaFile.empty();
    if (caBefore != caAfter || (caAfter && fileChanged(3, before.Tls->ClientCaFile, after.Tls->ClientCaFile))) {
      parts.push_back("CA");
    }
    if (before.Tls->MinVersion != after.Tls->MinVersion || before.Tls->MaxVersion != after.Tls->MaxVersion ||
        before.Tls->CipherSuites != after.Tls->CipherSuites || before.Tls->Curves != after.Tls->Curves ||
        before.Tls->PreferServerCipherSuites != after.Tls->PreferServerCipherSuites) {
      parts.push_back("TLS settings");
    }
  }
  auto sameUsers = [](const std::vector<User>& a, const std::vector<User>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].Name != b[i].Name || a[i].Hash != b[i].Hash) return false;
    }
    return true;
  };
  if (!sameUsers(before.Users, after.Users)) parts.push_back("users");
  if (before.Headers != after.Headers) parts.push_back("headers");
  // Can happen on a reload: entry 0, the configuration file's own stamp, is not compared here, so
  // a file saved again with the same settings ends up here.
  if (parts.empty()) return "nothing";
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

// The first half of LoadSite: the file read and checked.
std::expected<WebConfig, Error> readConfig(const std::filesystem::path& path) {
  auto text = ReadRegularFile(path.string(), kMaxFileBytes);
  if (!text) return std::unexpected(Error{"web configuration: " + text.error().Message, text.error().Errno});
  auto config = ParseWebConfig(*text, path.parent_path());
  if (!config) return std::unexpected(prefixed(path, config.error()));
  return std::move(*config);
}

// The second half: the TLS context and the warnings.
std::expected<Site, Error> buildSite(const std::filesystem::path& path, WebConfig config) {
  Site site{std::move(config), nullptr, std::nullopt, {}};
  if (site.Config.Tls) {
    auto tls = NewTlsContext(*site.Config.Tls);
    if (!tls) return std::unexpected(prefixed(path, tls.error()));
    site.Tls = std::move(*tls);
    site.CertNotAfter = CertificateNotAfter(*site.Tls);
    if (auto expired = CertificateTimeWarning(*site.Tls, site.Config.Tls->CertFile)) {
      site.Warnings.push_back(fmt::format("web configuration {}: {}", path.string(), *expired));
    }
  }
  for (const std::string& warning : ConfigWarnings(site.Config)) {
    site.Warnings.push_back(fmt::format("web configuration {}: {}", path.string(), warning));
  }
  return site;
}

}  // namespace

std::expected<Site, Error> LoadSite(const std::filesystem::path& path) {
  auto config = readConfig(path);
  if (!config) return std::unexpected(config.error());
  return buildSite(path, std::move(*config));
}

// stat follows symbolic links, so pointing a link at another file changes the stamp. A failed stat
// is a stamp as well, with only the errno set: a file that vanishes or comes back differs from
// before, while one that stays missing compares equal.
FileStamp StampFile(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{.Errno = errno};
  // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007.
  return FileStamp{
      .Device = st.st_dev,
      .Inode = st.st_ino,
      .Size = st.st_size,
      .ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
  };
}

std::expected<std::unique_ptr<Reloader>, Error> Reloader::New(
    std::filesystem::path path, std::function<void(std::string_view)> logError,
    std::function<void(std::string_view)> logWarning, std::function<void(std::string_view)> logInfo) {
  std::unique_ptr<Reloader> r(new Reloader());
  r->path = std::move(path);
  r->logError = std::move(logError);
  r->logWarning = std::move(logWarning);
  r->logInfo = std::move(logInfo);
  // Stamped before reading, so a change made while reading is seen next time.
  FileStamp configStamp = StampFile(r->path);
  auto site = LoadSite(r->path);
  if (!site) return std::unexpected(site.error());
  r->tlsOn = site->Config.TlsOn();
  r->clientAuthType = clientAuth(site->Config);
  if (site->Config.AuthOn()) {
    auto auth = BasicAuth::New(site->Config.Users);
    if (!auth) return std::unexpected(prefixed(r->path, auth.error()));
    r->auth = std::move(*auth);
  }
  r->watched = r->watchedFiles(site->Config);
  r->good = r->stamp(r->watched);
  // stamp() has just looked at the configuration file again. The stamp from before the read goes
  // back in its place, or a write in between would pass for already loaded.
  r->good[0] = configStamp;
  r->site = std::make_shared<const Site>(std::move(*site));
  return r;
}

// The order matters: New and update overwrite entry 0, and changes looks up entries 1 to 3.
std::vector<std::filesystem::path> Reloader::watchedFiles(const WebConfig& config) const {
  std::vector<std::filesystem::path> files{path};
  if (config.Tls) {
    files.push_back(config.Tls->CertFile);
    files.push_back(config.Tls->KeyFile);
    if (!config.Tls->ClientCaFile.empty()) files.push_back(config.Tls->ClientCaFile);
  }
  return files;
}

std::vector<FileStamp> Reloader::stamp(const std::vector<std::filesystem::path>& files) const {
  std::vector<FileStamp> stamps;
  stamps.reserve(files.size());
  for (const auto& f : files) stamps.push_back(StampFile(f));
  return stamps;
}

// Remembers the refused files so that update skips them until a stamp changes. stamps must cover
// the list watched holds now, since the next update compares the two.
void Reloader::refuse(const Error& err, std::vector<FileStamp> stamps, Reread* told) {
  failed = std::move(stamps);
  refused = err;
  if (!told && logError) logError(err.Message);
}

std::shared_ptr<const Site> Reloader::Loaded() {
  std::lock_guard lock(mutex);
  return site;
}

// The lock is held through the whole reload: one caller reads the change while the others wait,
// and they then find the stamps equal.
std::shared_ptr<const Site> Reloader::Current() {
  std::lock_guard lock(mutex);
  update(nullptr);
  return site;
}

Reloader::Reread Reloader::ReadAgain() {
  std::lock_guard lock(mutex);
  Reread told;
  update(&told);
  // update may have returned early on a change refused before; failed is then still set, so the
  // old reason is told again.
  if (failed) told.Refused = refused;
  return told;
}

void Reloader::update(Reread* told) {
  std::vector<FileStamp> now = stamp(watched);
  if (now == good) {
    // Put back as it was: nothing refused is pending any more.
    failed.reset();
    refused.reset();
    return;
  }
  // Already refused and untouched since: no second read, and no log line for each new connection.
  if (failed && now == *failed) return;

  FileStamp configStamp = now[0];
  auto config = readConfig(path);
  if (!config) {
    refuse(Error{"Failed to reload " + config.error().Message}, std::move(now), told);
    return;
  }
  // From here the new file decides what to watch, so a fix to a file it
  // names is seen even if the old configuration never named it.
  watched = watchedFiles(*config);
  // The list may have changed, so everything is stamped again, before buildSite reads the
  // certificate files. Entry 0 keeps the stamp from before the configuration was read, so a write
  // since then shows up as a change next time.
  now = stamp(watched);
  now[0] = configStamp;
  if (config->TlsOn() != tlsOn || config->AuthOn() != (auth != nullptr)) {
    refuse(Error{fmt::format("Failed to reload web configuration {}: TLS {} and authentication {} "
                             "are fixed at start (the new file asks for {} and {}); restart to change them",
                             path.string(), onOff(tlsOn), onOff(auth != nullptr),
                             onOff(config->TlsOn()), onOff(config->AuthOn()))},
           std::move(now), told);
    return;
  }
  if (clientAuth(*config) != clientAuthType) {
    refuse(Error{fmt::format("Failed to reload web configuration {}: client_auth_type is fixed at start; "
                             "restart to change it",
                             path.string())},
           std::move(now), told);
    return;
  }
  auto next = buildSite(path, std::move(*config));
  if (!next) {
    refuse(Error{"Failed to reload " + next.error().Message}, std::move(now), told);
    return;
  }
  // Runs only after buildSite succeeded, so a refused change leaves the users alone. It runs for
  // every change taken, so a new certificate alone also empties the remembered passwords.
  if (auth) auth->SetUsers(next->Config.Users);
  // Has to come before site and good are replaced and next is moved from, as it compares the old
  // with the new.
  std::string taken = fmt::format("Reloaded web configuration {}: changed {}", path.string(),
                                  changes(site->Config, next->Config, good, now));
  if (told) {
    told->Warnings = next->Warnings;
    told->Taken = std::move(taken);
  } else {
    if (logWarning) {
      for (const std::string& warning : next->Warnings) logWarning(warning);
    }
    if (logInfo) logInfo(taken);
  }
  site = std::make_shared<const Site>(std::move(*next));
  good = std::move(now);
  failed.reset();
  refused.reset();
}

}  // namespace vantrel::webconfig
