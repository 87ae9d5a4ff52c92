#include "lib/webconfig/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

namespace vantrel::webconfig {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, padding required, as Go's net/http reads it.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

int costOf(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

// A setting (prefix, cost, salt) for checking passwords of unknown users,
// as dear as the dearest real hash.
std::expected<std::string, Error> dummySetting(const std::vector<User>& users) {
  int cost = 4;
  for (const User& u : users) cost = std::max(cost, costOf(u.Hash));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2y$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof setting)) {
    return std::unexpected(SystemError("crypt_gensalt_rn", errno));
  }
  return std::string(setting);
}

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view value) {
  constexpr std::string_view kScheme = "basic ";
  if (value.size() < kScheme.size() ||
      !boost::beast::iequals({value.data(), kScheme.size()}, {kScheme.data(), kScheme.size()})) {
    return std::nullopt;
  }
  auto decoded = decodeBase64(value.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  // bcrypt stops at a NUL, so "right\0anything" would pass for "right".
  if (colon == std::string::npos || decoded->find('\0', colon) != std::string::npos) {
    wipe(*decoded);
    return std::nullopt;
  }
  Credentials c{decoded->substr(0, colon), decoded->substr(colon + 1)};
  wipe(*decoded);
  return c;
}

std::size_t BasicAuth::DigestHash::operator()(const Digest& d) const {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // already uniform: an HMAC
  return h;
}

std::expected<std::unique_ptr<BasicAuth>, Error> BasicAuth::New(std::vector<User> users) {
  std::unique_ptr<BasicAuth> auth(new BasicAuth());
  if (RAND_bytes(auth->key.data(), static_cast<int>(auth->key.size())) != 1) {
    return std::unexpected(Error{"cannot get random bytes for the password cache"});
  }
  auto dummy = dummySetting(users);
  if (!dummy) return std::unexpected(dummy.error());
  auth->dummy = std::move(*dummy);
  auth->users = std::move(users);
  std::ranges::sort(auth->users, {}, &User::Name);
  auth->cryptData = std::make_unique<char[]>(sizeof(crypt_data));
  try {
    auth->verifier = std::thread([a = auth.get()] { a->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{fmt::format("cannot start the password verifier: {}", e.what())});
  }
  return auth;
}

BasicAuth::~BasicAuth() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (verifier.joinable()) verifier.join();
}

void BasicAuth::SetUsers(std::vector<User> next) {
  std::ranges::sort(next, {}, &User::Name);
  auto setting = dummySetting(next);
  std::lock_guard lock(mutex);
  users = std::move(next);
  if (setting) dummy = std::move(*setting);
  ++generation;
  cache.clear();
}

BasicAuth::Digest BasicAuth::digest(const Credentials& c) const {
  // The user ends at the first colon, so "user:password" is unambiguous.
  std::string message = c.User + ":" + c.Password;
  Digest d{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), d.data(), &size);
  wipe(message);
  return d;
}

std::optional<Verdict> BasicAuth::Quick(std::optional<std::string_view> authorization) {
  if (!authorization) return Verdict::Denied;
  auto given = ParseBasicAuthorization(*authorization);
  if (!given) return Verdict::Denied;
  Digest d = digest(*given);
  wipe(given->Password);
  std::lock_guard lock(mutex);
  if (cache.contains(d)) return Verdict::Allowed;
  return std::nullopt;
}

void BasicAuth::Check(std::optional<std::string_view> authorization, Done done) {
  if (!authorization) return done(Verdict::Denied);
  auto given = ParseBasicAuthorization(*authorization);
  if (!given) return done(Verdict::Denied);
  Digest d = digest(*given);
  {
    std::unique_lock lock(mutex);
    if (cache.contains(d)) {
      lock.unlock();
      wipe(given->Password);
      return done(Verdict::Allowed);
    }
    if (queue.size() < kMaxWaiting && !stopping) {
      Job job{.Given = std::move(*given), .Generation = generation, .Finish = std::move(done)};
      auto it = std::ranges::lower_bound(users, job.Given.User, {}, &User::Name);
      job.Known = it != users.end() && it->Name == job.Given.User;
      job.Hash = job.Known ? it->Hash : dummy;
      queue.push_back(std::move(job));
      lock.unlock();
      wake.notify_one();
      return;
    }
  }
  wipe(given->Password);
  done(Verdict::Busy);
}

std::size_t BasicAuth::Waiting() const {
  std::lock_guard lock(mutex);
  return queue.size();
}

bool BasicAuth::verify(const Job& job) {
  auto* data = reinterpret_cast<crypt_data*>(cryptData.get());
  std::memset(data, 0, sizeof *data);
  const char* out = crypt_rn(job.Given.Password.c_str(), job.Hash.c_str(), data, sizeof *data);
  bool match = out && std::strlen(out) == job.Hash.size() &&
               CRYPTO_memcmp(out, job.Hash.data(), job.Hash.size()) == 0;
  OPENSSL_cleanse(data, sizeof *data);
  return job.Known && match;
}

void BasicAuth::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || !queue.empty(); });
    if (stopping) break;
    Job job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    bool ok = verify(job);
    Digest d{};
    if (ok) d = digest(job.Given);
    wipe(job.Given.Password);
    lock.lock();
    if (ok && job.Generation == generation) {
      if (cache.size() >= kMaxCached) cache.clear();
      cache.insert(d);
    }
    lock.unlock();
    job.Finish(ok ? Verdict::Allowed : Verdict::Denied);
    lock.lock();
  }
  // Shutting down: whoever still waits gets an answer, not silence.
  std::deque<Job> left = std::move(queue);
  queue.clear();
  lock.unlock();
  for (Job& job : left) {
    wipe(job.Given.Password);
    job.Finish(Verdict::Busy);
  }
}

}  // namespace vantrel::webconfig
