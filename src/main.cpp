// Process entry: wiring only.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/error.h"
#include "lib/base/never_destroyed.h"
#include "lib/base/write_all.h"
#include "lib/prom/registry.h"
#include "src/exporter/config.h"
#include "src/logger/logger.h"
#include "src/server/options.h"
#include "src/server/server.h"
#include "src/utils/open_files.h"
#include "src/utils/signal.h"

#include "revision.h"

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

[[nodiscard]] std::expected<void, Error> Run(std::string name, std::string version) {
  logger::InitDefaultLog();
  if (auto raised = utils::RaiseOpenFileLimit(); !raised) {
    logger::Warnf("Cannot raise the open-file limit: {}", raised.error().Message);
  }
  if (version.empty()) version = kFallbackVersion;
  auto registry = std::make_shared<prom::Registry>();

  // Lives until the process ends: request threads may still use it.
  static NeverDestroyed<server::Server> instance(name, version, exporter::kDefaultConfig, registry);
  server::Server* srv = &*instance;
  srv->Revision = VANTREL_REVISION;
  logger::Infof("{} version: {}\n", srv->Name, srv->Version);

  if (auto setUp = srv->SetUp(); !setUp) {
    logger::Errorf("SetUp error: {}", setUp.error().Message);
    return setUp;
  }

  // The serving error comes with the end of serving: read only once the
  // serving thread is done with it.
  std::promise<std::optional<Error>> served;
  std::future<std::optional<Error>> servedDone = served.get_future();
  std::thread([srv, done = std::move(served)]() mutable {
    std::optional<Error> failed;
    if (auto ran = srv->Run(); !ran) {
      logger::Errorf("Run error: {}", ran.error().Message);
      failed = ran.error();
      srv->Error = failed;
    }
    srv->Exit();
    done.set_value(std::move(failed));
  }).detach();

  srv->ExitSignal.Wait();
  srv->Stop();
  // Serving ends as soon as the listener is closed; should it not within
  // the bound, no serving error is known, and none is read while the
  // serving thread may still write it.
  std::optional<Error> failed;
  if (servedDone.wait_for(kServingJoinBound) == std::future_status::ready) failed = servedDone.get();
  logger::Infof("Exit exporter server completed");
  if (failed) return std::unexpected(*failed);
  return {};
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  // Answers of a MiB or more (a status page of thousands of sets) are
  // mapped on their own and unmapped when written, instead of staying in the
  // heap of the worker that built them: glibc would otherwise raise this
  // threshold after the first such answer and keep them, fragmented, per
  // thread. Listing buffers and everything smaller stay on the heap.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Before anything else: a hangup, a broken pipe or a stray user signal
  // must not end a starting daemon.
  vantrel::utils::InstallProcessSignals();
  // Process start: the option table exists before the entry runs.
  vantrel::server::RegisterOptions();
  vantrel::server::SetProcessArgs(argc, argv);

  auto ran = vantrel::Run(std::string(vantrel::kProgramName), VANTREL_VERSION);
  int status = 0;
  if (!ran) {
    (void)vantrel::WriteAll(STDERR_FILENO, ran.error().Message + "\n");
    status = 1;
  }
  std::fflush(stdout);
  // Requests still running (a slow scrape at the deadline) end with the
  // process; skipping static destructors keeps them from running into freed state.
  ::_exit(status);
}
