#pragma once

// Basic authentication against bcrypt hashes. bcrypt is slow on purpose, so
// a verified user and password are remembered (under a keyed hash, never in
// clear) and a scrape pays for bcrypt once. Uncached checks run one at a
// time on one verifier thread; a request waiting for its turn holds no
// thread, and past kMaxWaiting waiting checks a new one is turned away at
// once. A user that does not exist costs a bcrypt all the same, so timing
// does not tell which users exist. Thread-safe.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/webconfig/web_config.h"

namespace vantrel::webconfig {

enum class Verdict {
  Allowed,
  Denied,  // 401
  Busy,    // 503: too many checks waiting
};

inline constexpr std::size_t kMaxWaiting = 64;
// Only right passwords are remembered, but bcrypt reads 72 bytes at most,
// so one right password has endless spellings: the cache is emptied when full.
inline constexpr std::size_t kMaxCached = 1024;

// User and password of an "Authorization: Basic …" value; nullopt when the
// value is not one (another scheme, bad base64, no colon) or its password
// holds a NUL byte, which no password can match.
struct Credentials {
  std::string User;
  std::string Password;
};
std::optional<Credentials> ParseBasicAuthorization(std::string_view value);

class BasicAuth {
 public:
  using Done = std::move_only_function<void(Verdict)>;

  // Starts the verifier thread. Users must not be empty.
  [[nodiscard]] static std::expected<std::unique_ptr<BasicAuth>, Error> New(std::vector<User> users);
  // Waits for the check in progress; the waiting ones are answered Busy.
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // A reload: replaces the users and forgets every verified password.
  void SetUsers(std::vector<User> users);

  // The answer when it needs no bcrypt: Denied for a missing or malformed
  // header, Allowed for a remembered password; nullopt otherwise.
  std::optional<Verdict> Quick(std::optional<std::string_view> authorization);

  // The full check. done runs on the verifier thread, or inside the call
  // when the answer needs no bcrypt or the queue is full: the caller hands
  // the answer back to its own thread (the HTTP server's gate does).
  void Check(std::optional<std::string_view> authorization, Done done);

  // Checks waiting for the verifier, not counting the one it runs.
  std::size_t Waiting() const;

 private:
  struct Job {
    Credentials Given;
    std::string Hash;  // the user's, or the dummy setting for an unknown user
    bool Known = false;
    std::uint64_t Generation = 0;
    Done Finish;
  };
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };

  BasicAuth() = default;
  Digest digest(const Credentials& c) const;
  void run();
  bool verify(const Job& job);

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::vector<User> users;  // sorted by name
  std::string dummy;        // a bcrypt setting as costly as the dearest user's hash
  std::uint64_t generation = 0;
  std::unordered_set<Digest, DigestHash> cache;
  std::deque<Job> queue;
  bool stopping = false;
  std::array<unsigned char, 32> key{};  // random per process: the cache key
  std::unique_ptr<char[]> cryptData;    // libxcrypt's scratch, used by the verifier only
  std::thread verifier;
};

}  // namespace vantrel::webconfig
