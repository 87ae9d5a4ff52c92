#pragma once

// Basic authentication against bcrypt hashes. bcrypt is slow on purpose, so
// a verified user and password are remembered (under a keyed hash, never in
// clear) and a scrape pays for bcrypt once; a failed one is remembered for a
// while too, so a client repeating a wrong password costs no bcrypt.
// Uncached checks run one at a time on one verifier thread, taken from the
// peers in turn: each peer (an IPv4 address, an IPv6 /64) has a few waiting
// places, a flooding peer waits behind itself, and peers whose checks keep
// failing go after the others. A request waiting for its turn holds no
// thread. A user that does not exist costs a bcrypt all the same, so timing
// does not tell which users exist. Thread-safe.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/webconfig/web_config.h"

namespace vantrel::webconfig {

enum class Verdict {
  Allowed,
  Denied,  // 401
  Busy,    // 503: the peer's waiting places, or the peer table, are full
};

// Checks one peer may have waiting besides the one running. A scraper sends
// one first request per job and target after a restart; a few places cover
// several jobs, and a flood from one address never holds more.
inline constexpr std::size_t kPeerPlaces = 4;
// Peers known at once: those with checks waiting, and the others checked
// most lately, with their failures. When full, the peer idle longest is
// forgotten; when every one has checks waiting, a new peer is answered Busy.
// As many as the default connection budget: each waiting check holds a
// connection.
inline constexpr std::size_t kMaxPeers = 1024;
// A peer whose last checks failed this many times in a row goes after the
// peers whose checks did not; one mistyped password is forgiven.
inline constexpr int kFailingAfter = 2;
// Only right passwords are remembered, but bcrypt reads 72 bytes at most,
// so one right password has endless spellings: the cache is emptied when full.
inline constexpr std::size_t kMaxCached = 1024;
// Wrong user and password pairs remembered, each for kFailureMemory; when
// full, the oldest goes first. A minute spans a few scrape or probe intervals
// of a client sending an outdated password; a reload forgets them at once.
inline constexpr std::size_t kMaxFailures = 4096;
inline constexpr std::chrono::seconds kFailureMemory{60};

// User and password of an "Authorization: Basic …" value; nullopt when the
// value is not one (another scheme, bad base64, no colon) or its password
// holds a NUL byte, which no password can match.
struct Credentials {
  std::string User;
  std::string Password;
};
std::optional<Credentials> ParseBasicAuthorization(std::string_view value);

// What a client's checks are counted under: its IPv4 address (an
// IPv4-mapped IPv6 address counts as that IPv4 address), or its IPv6 /64,
// which one host or one site holds whole. An address that does not parse
// (none known) is one peer of its own.
struct PeerKey {
  enum class Family : std::uint8_t { None, V4, V6 } Kind = Family::None;
  std::array<std::uint8_t, 8> Bits{};  // the address, or the /64's prefix
  bool operator==(const PeerKey&) const = default;
};
PeerKey PeerOf(std::string_view address);

// What a test puts in place of bcrypt and of the clock.
struct VerifierHooks {
  // Whether password matches a bcrypt hash (or, for an unknown user, the
  // setting it is checked against); bcrypt when empty. Runs on the verifier.
  std::function<bool(const std::string& password, const std::string& hash)> Verify;
  // For the remembered failures and the peers' failures; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

class BasicAuth {
 public:
  using Done = std::move_only_function<void(Verdict)>;

  // Starts the verifier thread. Users must not be empty.
  [[nodiscard]] static std::expected<std::unique_ptr<BasicAuth>, Error> New(std::vector<User> users,
                                                                            VerifierHooks hooks = {});
  // Waits for the check in progress; the waiting ones are answered Busy.
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // A reload: replaces the users and forgets every remembered password,
  // right or wrong.
  void SetUsers(std::vector<User> users);

  // The answer when it needs no bcrypt: Denied for a missing or malformed
  // header or a remembered failure, Allowed for a remembered password;
  // nullopt otherwise.
  std::optional<Verdict> Quick(std::optional<std::string_view> authorization);

  // The full check of a request from peer (its address as text, without
  // port). done runs on the verifier thread, or inside the call when the
  // answer needs no bcrypt or the peer may not wait: the caller hands the
  // answer back to its own thread (the HTTP server's gate does).
  void Check(std::optional<std::string_view> authorization, std::string_view peer, Done done);

  // Checks waiting for the verifier, not counting the one it runs.
  std::size_t Waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  struct PeerKeyHash {
    std::size_t operator()(const PeerKey& k) const;
  };
  struct Job {
    Credentials Given;
    Digest Key{};  // of Given: what the caches remember
    Done Finish;
  };
  // Where a known peer is: no check waiting, or in one of the two turns
  // (waiting), or its check running.
  enum class Line : std::uint8_t { Idle, Good, Failing, Running };
  struct Peer {
    std::deque<Job> waiting;
    int failures = 0;  // checks in a row that failed
    Clock::time_point lastFailure{};
    Line line = Line::Idle;
    std::list<PeerKey>::iterator at;  // in the list of its line; none while running
  };

  BasicAuth() = default;
  Digest digest(const Credentials& c) const;
  Clock::time_point now() const;
  std::optional<Verdict> remembered(const Digest& d, Clock::time_point at);
  void forgetFailuresBefore(Clock::time_point at);
  void remember(const Digest& d, bool ok, Clock::time_point at);
  bool failing(const Peer& peer, Clock::time_point at) const;
  std::list<PeerKey>& listOf(Line line);
  void moveTo(Peer& peer, const PeerKey& who, Line to);
  // Gives job a waiting place of peer who (taking it from job); false when
  // the peer's places, or the peer table, are full.
  bool admit(const PeerKey& who, Job& job, Clock::time_point at);
  void run();
  bool verify(const Credentials& given, const std::string& hash);

  VerifierHooks hooks;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::vector<User> users;  // sorted by name
  std::string dummy;        // a bcrypt setting at the cheapest user's cost
  std::uint64_t generation = 0;
  std::unordered_set<Digest, DigestHash> cache;
  // Remembered failures, and when each is forgotten in that order.
  std::unordered_set<Digest, DigestHash> failed;
  std::deque<std::pair<Digest, Clock::time_point>> failedOrder;
  std::unordered_map<PeerKey, Peer, PeerKeyHash> peers;
  // The turns: peers in good standing first, then the failing ones, each
  // in the order they came; a peer goes to the back after its check.
  std::list<PeerKey> good, failingTurn;
  std::list<PeerKey> idle;  // least lately active first: forgotten first
  std::size_t waitingCount = 0;
  bool stopping = false;
  std::array<unsigned char, 32> key{};  // random per process: the cache key
  std::unique_ptr<char[]> cryptData;    // libxcrypt's scratch, used by the verifier only
  std::thread verifier;
};

}  // namespace vantrel::webconfig
