#include "src/server/web_security.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/files.h"
#include "tests/support/pki.h"

namespace vantrel::server {
namespace {

using namespace std::chrono_literals;

std::string frameOptions(const std::shared_ptr<const http::ConnectionSetup>& setup) {
  for (const http::Header& h : setup->Headers) {
    if (h.Name == "X-Frame-Options") return h.Value;
  }
  return "";
}

// Connections accepted one after another: the web configuration's file
// rewritten or reloaded (as SIGHUP does) between them, the clock moved on.
// Without TLS the files are looked at on the serving thread, so at most
// once a second; with TLS on the handshake threads, every time.
TEST(SetupCacheTest, LooksOnceASecondWithoutTlsEveryTimeWithItAndTakesAReloadAtOnce) {
  struct Step {
    std::chrono::milliseconds after;    // since the step before
    std::optional<std::string> file;    // X-Frame-Options written to the file
    bool reload = false;                // Reloader::Current called, as SIGHUP does
    std::string want;
  };
  struct Case {
    bool tls;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {false,
       {
           {0ms, std::nullopt, false, "deny"},
           {0ms, "sameorigin", false, "deny"},   // not looked at again yet
           {999ms, std::nullopt, false, "deny"},
           {1ms, std::nullopt, false, "sameorigin"},  // a second since the first look
           {0ms, "deny", true, "deny"},                // a reload serves the next one
           {500ms, "sameorigin", false, "deny"},
           {500ms, std::nullopt, false, "sameorigin"},
       }},
      {true,
       {
           {0ms, std::nullopt, false, "deny"},
           {0ms, "sameorigin", false, "sameorigin"},
           {0ms, "deny", false, "deny"},
       }},
  };
  const testing::TestPki& pki = testing::SharedPki();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls ? "TLS" : "plain");
    const testing::TempDir dir;
    const std::string web = dir / "web.yml";
    auto write = [&](const std::string& frame) {
      const std::string tls =
          c.tls ? "tls_server_config:\n  cert_file: " + pki.ServerCert + "\n  key_file: " + pki.ServerKey + "\n" : "";
      testing::WriteFile(web, tls + "http_server_config:\n  headers:\n    X-Frame-Options: " + frame + "\n");
    };
    write("deny");
    auto reloader = webconfig::Reloader::New(web, {});
    ASSERT_TRUE(reloader) << reloader.error().Message;
    SetupCache::Clock::time_point now{1h};
    SetupCache cache(**reloader, c.tls, [&] { return now; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.file) write(*s.file);
      if (s.reload) (*reloader)->Current();
      now += s.after;
      const auto setup = cache.Get();
      EXPECT_EQ(frameOptions(setup), s.want);
      EXPECT_EQ(setup->Tls != nullptr, c.tls);
    }
  }
}

}  // namespace
}  // namespace vantrel::server
