// Process entry: wiring only.
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/error.h"
#include "lib/prom/registry.h"
#include "src/exporter/config.h"
#include "src/logger/logger.h"
#include "src/metrics/ipset.h"
#include "src/server/options.h"
#include "src/server/server.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION ""
#endif

namespace vantrel {
namespace {

constexpr std::string_view kProgramName = "vantrel";
constexpr std::string_view kFallbackVersion = "1.0.0";

// Bounds the wait for the serving thread after the shutdown; serving returns
// as soon as the listener is closed, so this only guards against a fault.
constexpr auto kServingJoinBound = std::chrono::seconds(5);

std::optional<Error> Run(std::string name, std::string version) {
  logger::InitDefaultLog();
  if (version.empty()) version = kFallbackVersion;
  auto registry = std::make_shared<prom::Registry>();

  // Lives until the process ends: request threads may still use it.
  auto* srv = new server::Server(name, version, exporter::kDefaultConfig, registry);
  logger::Infof("{} version: {}\n", srv->Name, srv->Version);

  if (auto err = srv->SetUp()) {
    logger::Errorf("SetUp error: {}", err->Message);
    return err;
  }

  std::promise<void> served;
  std::future<void> servedDone = served.get_future();
  std::thread([srv, done = std::move(served)]() mutable {
    if (auto err = srv->Run()) {
      logger::Errorf("Run error: {}", err->Message);
      srv->Error = err;
    }
    srv->Exit();
    done.set_value();
  }).detach();

  srv->ExitSignal.Wait();
  srv->Stop();
  // The serving error is read only once the serving thread is done with it.
  servedDone.wait_for(kServingJoinBound);
  logger::Infof("Exit exporter server completed");
  return srv->Error;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  // Process start: the option table and the ipset collector exist before the entry runs.
  vantrel::server::RegisterOptions();
  vantrel::server::SetProcessArgs(argc, argv);
  vantrel::metrics::DefaultIPSetCount();

  auto err = vantrel::Run(std::string(vantrel::kProgramName), VANTREL_VERSION);
  int status = 0;
  if (err) {
    std::string line = err->Message + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    status = 1;
  }
  std::fflush(stdout);
  // Requests still running (a slow scrape at the deadline) end with the
  // process; skipping static destructors keeps them from running into freed state.
  ::_exit(status);
}
