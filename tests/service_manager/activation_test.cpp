// The daemon as a service manager runs it: readiness and status messages on
// NOTIFY_SOCKET, and serving on listening sockets passed to it, in a private
// network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/e2e_tls/tls_client.h"
#include "tests/service_manager/notify_socket.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns_environment.h"
#include "tests/support/pki.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

constexpr std::uint16_t kConfiguredPort = 9115;
constexpr std::string_view kMovedWarning = "the socket the service manager passed, not on the configured address";

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A TCP socket on loopback (IPv4) or on every address (IPv6, dual stack),
// at a port the kernel picks.
UniqueFd tcpSocket(int family, bool listening, std::uint16_t& port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage addr{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in4;
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 16), 0);
  }
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

class ServiceManagerTest : public ::testing::Test {
 protected:

  void writeConfig(const std::string& extra) {
    WriteFile(dir + "/vantrel.yaml", "log:\n  log_path: " + dir + "/vantrel.log\n" + extra);
  }
  std::unique_ptr<Daemon> start(std::vector<std::string> env = {}, std::vector<int> fds = {}) {
    return std::make_unique<Daemon>(std::vector<std::string>{"", "--config", dir + "/vantrel.yaml"},
                                    std::move(env), std::move(fds));
  }
  std::string log() { return ReadFile(dir + "/vantrel.log"); }

  const TempDir tmp;
  std::string dir = tmp.Path();
};

TEST_F(ServiceManagerTest, ReadyOnceListeningThenStatusPerListingAndStopping) {
  ASSERT_EQ(Shell("ipset create vantrel-notify hash:ip && ipset add vantrel-notify 10.0.0.1"), 0);
  writeConfig("port: 9115\n");
  NotifySocket manager;
  auto daemon = start({"NOTIFY_SOCKET=" + manager.Path()});

  std::vector<std::string> early = manager.Until("READY=1", 20s);
  ASSERT_FALSE(early.empty());
  ASSERT_EQ(early.back(), "READY=1") << daemon->Stderr();
  // Nothing retried: at READY=1 the port takes connections and the
  // announcement is out.
  auto health = HttpGet(kConfiguredPort, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
  EXPECT_NE(daemon->Stdout().find("Listening and serving vantrel on [http://0.0.0.0:9115]"), std::string::npos);

  auto scrape = HttpGet(kConfiguredPort, "/metrics");
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->Status, 200);
  std::string status = manager.Next(20s).value_or("");
  EXPECT_TRUE(status.starts_with("STATUS=Serving 1 sets; last listing took ")) << status;
  EXPECT_TRUE(status.ends_with(" ms")) << status;

  daemon->Signal(SIGTERM);
  EXPECT_EQ(manager.Until("STOPPING=1", 20s).back(), "STOPPING=1");
  ASSERT_TRUE(daemon->Wait(20s));
  EXPECT_EQ(daemon->ExitCode(), 0);
  EXPECT_EQ(Shell("ipset destroy vantrel-notify"), 0);
}

TEST_F(ServiceManagerTest, ServesOnThePassedSocket) {
  struct Case {
    std::string name;
    int family;
    // The configuration, given the passed socket's port.
    std::function<std::string(std::uint16_t)> config;
    std::string shown;  // the announced address; {} stands for the port
    bool warned;
  };
  const Case cases[] = {
      {"where configured", AF_INET,
       [](std::uint16_t p) { return "address: 127.0.0.1\nport: " + std::to_string(p) + "\n"; }, "127.0.0.1:{}",
       false},
      {"every address, configured so", AF_INET6,
       [](std::uint16_t p) { return "address: \"\"\nport: " + std::to_string(p) + "\n"; }, "[::]:{}", false},
      {"elsewhere than configured", AF_INET, [](std::uint16_t) { return std::string("port: 9115\n"); },
       "127.0.0.1:{}", true},
      {"wider than configured", AF_INET6,
       [](std::uint16_t p) { return "address: 127.0.0.1\nport: " + std::to_string(p) + "\n"; }, "[::]:{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    UniqueFd passed = tcpSocket(c.family, true, port);
    writeConfig(c.config(port));
    auto daemon = start({}, {passed.get()});
    passed.reset();  // the daemon holds its own copy, as under systemd

    auto health = HttpGet(port, "/healthz");
    ASSERT_TRUE(health) << daemon->Stderr();
    EXPECT_EQ(health->Status, 200);
    std::string shown = c.shown;
    shown.replace(shown.find("{}"), 2, std::to_string(port));
    EXPECT_NE(daemon->Stdout().find("Listening and serving vantrel on [http://" + shown + "]\n"), std::string::npos)
        << daemon->Stdout();
    // The configured port stays closed: the daemon binds nothing itself.
    if (port != kConfiguredPort) {
      EXPECT_FALSE(HttpGet(kConfiguredPort, "/healthz"));
    }
    daemon->Signal(SIGTERM);
    ASSERT_TRUE(daemon->Wait(20s));
    EXPECT_EQ(daemon->ExitCode(), 0);
    EXPECT_EQ(count(log(), kMovedWarning), c.warned ? 1u : 0u) << log();
    fs::remove(dir + "/vantrel.log");
  }
}

TEST_F(ServiceManagerTest, ServesTlsOnThePassedSocket) {
  const TestPki& pki = SharedPki();
  std::uint16_t port = 0;
  UniqueFd passed = tcpSocket(AF_INET, true, port);
  WriteFile(dir + "/web.yml", "tls_server_config:\n  cert_file: " + pki.ServerCert + "\n  key_file: " +
                                  pki.ServerKey + "\n");
  writeConfig("address: 127.0.0.1\nport: " + std::to_string(port) + "\nweb:\n  config_file: web.yml\n");
  auto daemon = start({}, {passed.get()});
  passed.reset();

  TlsReply reply = TlsGet(port, TlsRequest{.Path = "/healthz"}, pki.CaCert);
  EXPECT_EQ(reply.Code, CURLE_OK) << curl_easy_strerror(reply.Code) << daemon->Stderr();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_NE(daemon->Stdout().find("[https://127.0.0.1:" + std::to_string(port) + "]"), std::string::npos)
      << daemon->Stdout();
}

TEST_F(ServiceManagerTest, RefusesSocketsItCannotServeOn) {
  struct Case {
    std::string name;
    std::function<std::vector<UniqueFd>()> make;
    std::string reason;
  };
  std::uint16_t ignored = 0;
  const Case cases[] = {
      {"not listening",
       [&] {
         std::vector<UniqueFd> fds;
         fds.push_back(tcpSocket(AF_INET, false, ignored));
         return fds;
       },
       "socket activation: descriptor 3 is a TCP socket that is not listening"},
      {"datagram",
       [] {
         std::vector<UniqueFd> fds;
         fds.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
         return fds;
       },
       "socket activation: descriptor 3 is not a TCP stream socket"},
      {"unix stream",
       [this] {
         std::vector<UniqueFd> fds;
         fds.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, (dir + "/sock").c_str(), sizeof addr.sun_path - 1);
         ::bind(fds.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         ::listen(fds.back().get(), 1);
         return fds;
       },
       "socket activation: descriptor 3 is not a TCP stream socket"},
      {"two sockets",
       [&] {
         std::vector<UniqueFd> fds;
         fds.push_back(tcpSocket(AF_INET, true, ignored));
         fds.push_back(tcpSocket(AF_INET, true, ignored));
         return fds;
       },
       "socket activation: 2 sockets passed"},
  };
  writeConfig("port: 9115\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UniqueFd> fds = c.make();
    std::vector<int> raw;
    for (const UniqueFd& fd : fds) raw.push_back(fd.get());
    auto daemon = start({}, raw);
    ASSERT_TRUE(daemon->Wait(10s));
    EXPECT_EQ(daemon->ExitCode(), 1);
    EXPECT_NE(daemon->Stderr().find(c.reason), std::string::npos) << daemon->Stderr();
    EXPECT_EQ(daemon->Stdout().find("Listening and serving"), std::string::npos) << daemon->Stdout();
    EXPECT_FALSE(HttpGet(kConfiguredPort, "/healthz"));
  }
}

}  // namespace
}  // namespace vantrel::testing
