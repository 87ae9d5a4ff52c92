// Password checks under a flood, for two daemon builds side by side in one
// run (before and after a change) and node_exporter as the reference, all
// given the same web configuration file: basic authentication only, plain
// HTTP, bcrypt cost 10. Two floods, each from 80 kept-alive clients on
// 127.0.0.2, every request with credentials not sent before:
//   unknown  made-up user names;
//   guessed  the probes' user with guessed passwords.
// Meanwhile a user on 127.0.0.1 asks every 250 ms on a kept-alive
// connection, each time as a listed user not yet remembered (the file
// lists enough users with one password): how many of its requests got in
// (200), their latency p50 and p99, and the flood's answers per second
// (and how many of them were 401, a check made).
// Turns rotate which daemon goes first, so a busy moment of the shared
// machine hurts all alike.
// Usage: auth_bench <before binary> [seconds per turn] [after binary]; run
// as root, best through run.sh (unshare -n).

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/raw_client.h"

namespace {

namespace vt = vantrel::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kBeforePort = 9116;
constexpr std::uint16_t kAfterPort = 9117;
constexpr std::uint16_t kReferencePort = 9118;
constexpr int kTurns = 3;
constexpr int kFlooders = 80;
constexpr auto kUserEvery = 250ms;

using Credentials = std::pair<std::string, std::string>;

std::string request(const Credentials& c) {
  return "GET / HTTP/1.1\r\nHost: bench\r\nAuthorization: " + vt::BasicAuthorization(c.first, c.second) +
         "\r\n\r\n";
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// kFlooders clients on kept-alive connections from 127.0.0.2, until stopped.
class Flood {
 public:
  Flood(std::uint16_t port, std::function<Credentials(long)> credentials)
      : port(port), credentials(std::move(credentials)) {
    for (int i = 0; i < kFlooders; ++i) threads.emplace_back([this] { client(); });
  }
  ~Flood() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  long Answers() const { return answers; }
  long Denied() const { return denied; }

 private:
  void client() {
    const auto until = Clock::now() + 10min;  // bounded whatever happens
    std::optional<vt::RawClient> conn;
    while (!stop && Clock::now() < until) {
      if (!conn) conn.emplace(port, 0, "127.0.0.2");
      std::optional<vt::HttpReply> reply;
      if (conn->Connected() && conn->Send(request(credentials(next++)))) reply = conn->Read();
      if (!reply) {
        conn.reset();
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++answers;
      if (reply->Status == 401) ++denied;
    }
  }

  std::uint16_t port;
  std::function<Credentials(long)> credentials;
  std::atomic<long> next = 0, answers = 0, denied = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
};

struct Figures {
  std::vector<double> okMs;  // the user's requests that got in
  long asked = 0;
  std::map<int, long> statuses;  // the user's answers; 0: none
  long floodAnswers = 0, floodDenied = 0;
  double seconds = 0;
};

// One turn: a flood, and the user asking through it.
void turn(std::uint16_t port, const std::function<Credentials(long)>& credentials, double seconds, int& nextUser,
          Figures& f) {
  Flood flood(port, credentials);
  std::this_thread::sleep_for(300ms);  // under way
  const long answers = flood.Answers(), denied = flood.Denied();
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::optional<vt::RawClient> user;
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    if (!user) user.emplace(port, 0, "127.0.0.1");
    std::optional<vt::HttpReply> reply;
    if (user->Connected() && user->Send(request({"u" + std::to_string(nextUser++), "secret"}))) {
      reply = user->Read();
    }
    const double ms = millis(Clock::now() - t0);
    ++f.asked;
    ++f.statuses[reply ? reply->Status : 0];
    if (!reply) user.reset();
    if (reply && reply->Status == 200) f.okMs.push_back(ms);
    std::this_thread::sleep_until(t0 + kUserEvery);
  }
  f.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  f.floodAnswers += flood.Answers() - answers;
  f.floodDenied += flood.Denied() - denied;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void print(const char* flood, const char* name, const Figures& f) {
  std::string others;
  for (const auto& [status, n] : f.statuses) {
    if (status != 200) others += " " + std::to_string(n) + "x" + (status ? std::to_string(status) : "none");
  }
  std::string p50 = "-", p99 = "-";
  if (!f.okMs.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", percentile(f.okMs, 0.50));
    p50 = buf;
    std::snprintf(buf, sizeof buf, "%.0f", percentile(f.okMs, 0.99));
    p99 = buf;
  }
  double rate = f.seconds > 0 ? static_cast<double>(f.floodAnswers) / f.seconds : 0;
  double checked = f.seconds > 0 ? static_cast<double>(f.floodDenied) / f.seconds : 0;
  std::printf("%-8s %-8s %4zu/%-4ld %8s %8s %12.0f %9.1f  %s\n", flood, name, f.okMs.size(), f.asked, p50.c_str(),
              p99.c_str(), rate, checked, others.empty() ? "-" : others.c_str() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: auth_bench <before binary> [seconds per turn] [after binary]\n");
    return 2;
  }
  std::string beforeBinary = argv[1];
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  std::string afterBinary = argc > 3 ? argv[3] : vt::DaemonBinary();
  std::string why;
  if (!vt::EnterPrivateNetns(&why)) {
    std::fprintf(stderr, "cannot enter a private network namespace: %s\n", why.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const vt::TempDir tmp;
  const std::string dir = tmp.Path();

  struct FloodKind {
    const char* name;
    std::function<Credentials(long)> credentials;
  };
  const FloodKind floods[] = {
      {"unknown", [](long i) { return Credentials{"nobody" + std::to_string(i), "x"}; }},
      {"guessed", [](long i) { return Credentials{"probe", "guess" + std::to_string(i)}; }},
  };
  // Every request of the user a first one: enough users for every turn.
  const int users = static_cast<int>(kTurns * std::size(floods) * (seconds / 0.25 + 2));
  const std::string hash = vt::BcryptHash("secret", 10);
  std::string web = "basic_auth_users:\n  probe: " + vt::BcryptHash("probe-password", 10) + "\n";
  for (int i = 0; i < users; ++i) web += "  u" + std::to_string(i) + ": " + hash + "\n";

  struct Contestant {
    const char* name;
    std::uint16_t port;
    std::unique_ptr<vt::Daemon> daemon;
    int nextUser = 0;
    std::vector<Figures> figures;  // one per flood
  };
  std::vector<Contestant> all;
  auto launch = [&](const char* name, std::uint16_t port, std::vector<std::string> args) {
    all.push_back({name, port, std::make_unique<vt::Daemon>(std::move(args)), 0,
                   std::vector<Figures>(std::size(floods))});
    if (!vt::WaitForPort(port, 20000)) {
      std::fprintf(stderr, "%s did not start: %s\n", name, all.back().daemon->Stderr().c_str());
      return false;
    }
    return true;
  };
  auto vantrel = [&](const char* name, std::uint16_t port, const std::string& binary) {
    const std::string p = std::to_string(port);
    vt::WriteFile(dir + "/web" + p + ".yml", web);
    vt::WriteFile(dir + "/vantrel" + p + ".yaml", "port: " + p + "\nlog:\n  log_path: " + dir + "/vantrel" + p +
                                                      ".log\n  level: warn\nweb:\n  config_file: web" + p +
                                                      ".yml\n");
    return launch(name, port, {binary, "--config", dir + "/vantrel" + p + ".yaml"});
  };
  if (!vantrel("before", kBeforePort, beforeBinary) || !vantrel("after", kAfterPort, afterBinary)) return 1;
  if (const char* reference = std::getenv("NODE_EXPORTER"); reference && *reference) {
    const std::string p = std::to_string(kReferencePort);
    vt::WriteFile(dir + "/web" + p + ".yml", web);
    if (!launch("node_ex", kReferencePort,
                {reference, "--web.listen-address=127.0.0.1:" + p, "--web.config.file=" + dir + "/web" + p + ".yml"})) {
      return 1;
    }
  }
  for (int t = 0; t < kTurns; ++t) {
    for (std::size_t k = 0; k < std::size(floods); ++k) {
      for (std::size_t i = 0; i < all.size(); ++i) {
        Contestant& c = all[(i + static_cast<std::size_t>(t)) % all.size()];
        turn(c.port, floods[k].credentials, seconds, c.nextUser, c.figures[k]);
      }
    }
  }
  for (Contestant& c : all) {
    c.daemon->Signal(SIGTERM);
    c.daemon->Wait(5s);
  }
  std::printf("%.1f s per turn, %d turns each, rotating; %d flooding clients on 127.0.0.2; bcrypt cost 10; %u cores\n",
              seconds, kTurns, kFlooders, std::thread::hardware_concurrency());
  std::printf("flood    daemon   user: in/asked  p50 ms   p99 ms   flood ans/s  401s/s  user's other answers\n");
  for (std::size_t k = 0; k < std::size(floods); ++k) {
    for (const Contestant& c : all) print(floods[k].name, c.name, c.figures[k]);
  }
  return 0;
}
