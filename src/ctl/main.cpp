// vantrelctl: the daemon's companion for operators. `check` runs the same
// configuration step a start runs, on the configuration file and the web
// configuration file it names, without binding, logging or listing
// anything; `version` says what was built.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/webconfig/reloader.h"
#include "src/exporter/config.h"
#include "src/logger/logger.h"
#include "src/server/configuration.h"
#include "src/server/http_setup.h"
#include "src/utils/open_files.h"

#include "revision.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION ""
#endif

namespace vantrel {
namespace {

constexpr std::string_view kName = "vantrelctl";

constexpr std::string_view kUsage =
    "usage: vantrelctl <command> [<flags>]\n"
    "\n"
    "Commands:\n"
    "  check [--config PATH]\n"
    "      Check the configuration file (default /etc/quensa-exporter/vantrel.yaml)\n"
    "      and the web configuration file it names, as the daemon's start would:\n"
    "      each warning, then the reason the start would refuse, if any. Exit\n"
    "      status 0 when the daemon would start, 1 when it would not.\n"
    "  version\n"
    "      Show the version, the revision and the compiler.\n"
    "\n"
    "Flags:\n"
    "  --help  Show this help.\n";

std::string compiler() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown compiler";
#endif
}

int usage(std::string_view problem) {
  std::fprintf(stderr, "%s: error: %.*s, try --help\n", std::string(kName).c_str(), static_cast<int>(problem.size()),
               problem.data());
  return 2;
}

void say(std::string_view level, std::string_view text) {
  std::printf("%.*s: %.*s\n", static_cast<int>(level.size()), level.data(), static_cast<int>(text.size()),
              text.data());
}

// What a start would do with the files: 0 when it would serve, 1 when not.
int check(const std::string& path) {
  using server::Severity;
  server::Loaded loaded =
      server::Load({.Options = {.ConfigFile = path}, .OpenFileLimit = utils::OpenFileLimit()},
                   server::ReadConfigFile(path));
  const server::Messages& said = loaded.Said;
  // The start's information lines are left out: only what needs a look (a
  // missing file, which a start logs at error and then goes on with the
  // defaults, among them).
  for (const server::Message& m : said.Read) {
    if (m.Level != Severity::Info) say("warning", m.Text);
  }
  if (!loaded.Value) {
    say("refused", loaded.Value.error().Message);
    return 1;
  }
  const server::Configuration& config = *loaded.Value;
  if (!config.Log.MaxSize) {
    say("refused", "Parsing log size failed: " + config.Log.MaxSize.error().Message);
    return 1;
  }
  if (!logger::LevelByName(config.Log.Level)) {
    say("warning", fmt::format("unknown log level: {}, use default level: warn", config.Log.Level));
  }
  for (const std::string& w : said.Log) say("warning", w);
  for (const std::string& w : said.Web) say("warning", w);
  if (auto refused = server::RouteRefusal(config)) {
    say("refused", refused->Message);
    return 1;
  }
  for (const server::Message& m : said.Scrape) say("warning", m.Text);
  if (said.Unpacked) say("warning", "Failed to unpack config: " + said.Unpacked->Message);
  if (!config.WebConfigFile.empty()) {
    // Read, checked and built as the start does: certificates and keys
    // loaded, password hashes parsed.
    auto site = webconfig::LoadSite(config.WebConfigFile);
    if (!site) {
      say("refused", site.error().Message);
      return 1;
    }
    for (const std::string& w : site->Warnings) say("warning", w);
    say("ok", "web configuration " + config.WebConfigFile);
  }
  say("ok", "configuration " + path);
  return 0;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  using namespace vantrel;
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (std::string_view a : args) {
    if (a == "--help") {
      std::fputs(std::string(kUsage).c_str(), stdout);
      return 0;
    }
  }
  if (args.empty()) return usage("no command given");
  const std::string_view command = args[0];
  if (command == "version") {
    if (args.size() > 1) return usage(fmt::format("unexpected argument '{}'", args[1]));
    std::string version = VANTREL_VERSION;
    if (version.empty()) version = "1.0.0";
    std::printf("%s %s (revision %s, %s)\n", std::string(kName).c_str(), version.c_str(), VANTREL_REVISION,
                compiler().c_str());
    return 0;
  }
  if (command == "check") {
    std::string path(exporter::kDefaultConfigFile);
    for (std::size_t i = 1; i < args.size(); ++i) {
      std::string_view a = args[i];
      if (a == "--config" || a == "-c") {
        if (i + 1 >= args.size()) return usage(fmt::format("expected argument for flag '{}'", a));
        path = args[++i];
      } else if (a.starts_with("--config=")) {
        path = a.substr(9);
      } else {
        return usage(fmt::format("unexpected argument '{}'", a));
      }
    }
    return check(path);
  }
  return usage(fmt::format("unknown command '{}'", command));
}
