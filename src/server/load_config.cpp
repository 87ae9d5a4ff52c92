#include "src/server/load_config.h"

#include <chrono>
#include <memory>
#include <optional>

#include "lib/http/server.h"
#include "lib/webconfig/reloader.h"
#include "src/config/flags.h"
#include "src/logger/file_rotator.h"
#include "src/logger/logger.h"
#include "src/server/server.h"
#include "src/utils/notify.h"
#include "src/utils/open_files.h"

namespace vantrel::server {

void LogMessage(const Message& message) {
  switch (message.Level) {
    case Severity::Info: return logger::Infof("{}", message.Text);
    case Severity::Warning: return logger::ConfigWarnf("{}", message.Text);
    case Severity::Error: return logger::Errorf("{}", message.Text);
  }
}

void OverrideScrapeUri(const std::string& optionValue, config::Settings& settings) {
  if (optionValue.empty()) return;
  logger::Infof("Using command-line parameters to override configuration parameters");
  settings.ScrapeUri = optionValue;
}

Loaded Server::loadConfig(const CommandLine& options) {
  Loaded loaded = Load({.Options = options, .Base = Current()->File, .OpenFileLimit = utils::OpenFileLimit()},
                       ReadConfigFile(options.ConfigFile));
  for (const Message& m : loaded.Said.Read) LogMessage(m);
  return loaded;
}

void Server::overrideScrapeUri(config::Settings& settings) { OverrideScrapeUri(config::ScrapeUriFlag(), settings); }

void Server::Reload() {
  utils::NotifyReloading();
  logger::ReopenLogFile();
  const std::shared_ptr<const Configuration> running = Current();
  const std::string& path = running->ConfigFile;
  Loaded loaded = Load({.Options = {.ConfigFile = path, .RateLimit = running->RateLimit},
                        .Running = running.get(),
                        .OpenFileLimit = utils::OpenFileLimit()},
                       ReadConfigFile(path));
  for (const Message& m : loaded.Said.Read) LogMessage(m);
  if (!loaded.Value) {
    // The state first: a reader who saw the line scrapes what it says.
    reloadState->LastSuccessful.store(false);
    logger::ConfigErrorf("{}; keeping the running configuration", loaded.Value.error().Message);
    utils::NotifyReloadResult(loaded.Value.error().Message);
  } else {
    const bool levelChanged = loaded.Value->Log.Level != running->Log.Level;
    // In force in one step: a scrape already running finishes with the
    // options it started with.
    Apply(std::make_shared<const Configuration>(std::move(*loaded.Value)));
    const std::shared_ptr<const Configuration> now = Current();
    // Its own warnings (an unknown level) go where they always go.
    if (levelChanged) logger::SetLevelByName(now->Log.Level);
    // The load refuses a size that does not read.
    const std::int64_t maxSize = now->Log.MaxSize.value_or(0);
    logger::WithOutput([&](logger::Output* out) {
      if (auto* rotator = dynamic_cast<logger::FileRotator*>(out)) rotator->SetLimits(maxSize, now->Log.MaxAge);
    });
    for (const std::string& warning : loaded.Said.Log) logger::ConfigWarnf("{}", warning);
    if (now->File.Web != running->File.Web && server) {
      for (const std::string& warning : loaded.Said.Web) logger::ConfigWarnf("{}", warning);
      server->SetLimits(now->Web);
    }
    // A change of the web configuration refused now or before, while its
    // files are still as they were, fails this reload too: the last good
    // web configuration keeps serving.
    webconfig::Reloader::Reread web;
    if (webConfig) web = webConfig->ReadAgain();
    if (web.Refused) {
      reloadState->LastSuccessful.store(false);
      logger::ConfigErrorf("{}; config file {} reloaded, its changes in force", web.Refused->Message, path);
      utils::NotifyReloadResult(web.Refused->Message);
    } else {
      reloadState->LastSuccessSeconds.store(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
      reloadState->LastSuccessful.store(true);
      logger::Infof("Reloaded config file from: {}", path);
      utils::NotifyReloadResult(std::nullopt);
      for (const std::string& warning : web.Warnings) logger::ConfigWarnf("{}", warning);
      if (web.Taken) logger::Infof("{}", *web.Taken);
    }
    utils::NotifyReady();
    return;
  }
  // The web configuration is read again when its files changed; it logs
  // what it took or refused.
  if (webConfig) webConfig->Current();
  utils::NotifyReady();
}

}  // namespace vantrel::server
