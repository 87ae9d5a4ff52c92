/*
 * Checks basic credentials against bcrypt hashes without running bcrypt on the caller's thread.
 * Quick answers from remembered digests alone; Check does too, and otherwise queues a job under
 * its peer for the one verifier thread in run, which takes one job at a time and serves peers in
 * turn, those with recent failures last. Results go into the same memory, which SetUsers empties
 * when the users change. The mutex guards users, memory and queues; it is released while bcrypt
 * runs and while a Finish callback is called.
 */
#include "lib/webconfig/basic_auth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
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
      // Padding counts only in the last two places of the last group; in earlier places '='
      // reaches base64Value and is refused as -1.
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
    // Each pad drops a byte: "TQ==" has n = 0x4d0000 and yields just "M".
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// A setting (prefix, cost, salt) for checking passwords of unknown users, at
// the cheapest user's cost: a flood of made-up names costs no more than
// wrong passwords of that user, and users of one cost are not told apart.
std::expected<std::string, Error> dummySetting(const std::vector<User>& users) {
  // 4 and 31 are the ends of bcrypt's cost range, so starting at 31 lets any user lower it: costs
  // 12 and 10 give 10.
  int cost = users.empty() ? 4 : 31;
  for (const User& u : users) cost = std::min(cost, BcryptCost(u.Hash));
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

// Reduces an address to what counts as one peer: a whole IPv4 address, or the first 64 bits of an
// IPv6 one. An IPv4 address mapped into IPv6 gets the same key as its plain form. Text that is no
// address yields the default key, so such peers share one.
PeerKey PeerOf(std::string_view address) {
  // Asio writes a scoped address as "fe80::1%eth0"; the scope names no other host.
  std::string text(address.substr(0, address.find('%')));
  PeerKey peer;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    peer.Kind = PeerKey::Family::V4;
    std::memcpy(peer.Bits.data(), &v4, sizeof v4);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      peer.Kind = PeerKey::Family::V4;
      std::memcpy(peer.Bits.data(), v6.s6_addr + 12, 4);
    } else {
      peer.Kind = PeerKey::Family::V6;
      std::memcpy(peer.Bits.data(), v6.s6_addr, 8);
    }
  }
  return peer;
}

std::size_t BasicAuth::DigestHash::operator()(const Digest& d) const {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // already uniform: an HMAC
  return h;
}

std::size_t BasicAuth::PeerKeyHash::operator()(const PeerKey& k) const {
  std::uint64_t x;
  std::memcpy(&x, k.Bits.data(), sizeof x);
  // splitmix64's finaliser: prefixes that differ in a few bits spread out.
  x ^= static_cast<std::uint64_t>(k.Kind) << 56;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

std::expected<std::unique_ptr<BasicAuth>, Error> BasicAuth::New(std::vector<User> users, VerifierHooks hooks) {
  std::unique_ptr<BasicAuth> auth(new BasicAuth());
  if (RAND_bytes(auth->key.data(), static_cast<int>(auth->key.size())) != 1) {
    return std::unexpected(Error{"cannot get random bytes for the password cache"});
  }
  auto dummy = dummySetting(users);
  if (!dummy) return std::unexpected(dummy.error());
  auth->hooks = std::move(hooks);
  auth->dummy = std::move(*dummy);
  auth->users = std::move(users);
  std::ranges::sort(auth->users, {}, &User::Name);
  auth->cryptData = std::make_unique<char[]>(sizeof(crypt_data));
  try {
    // Started last, since run reads the fields set above. The thread holds a plain pointer, which
    // stays good when the unique_ptr is moved.
    auth->verifier = std::thread([a = auth.get()] { a->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{fmt::format("cannot start the password verifier: {}", e.what())});
  }
  return auth;
}

BasicAuth::~BasicAuth() {
  {
    // Set under the lock, or run could test the flag, miss the wake-up and sleep on.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  // There is nothing to join when New failed before starting the thread. Joining waits until run
  // has answered the waiting jobs, so the destructor must not be called from a Finish callback on
  // that thread.
  if (verifier.joinable()) verifier.join();
}

void BasicAuth::SetUsers(std::vector<User> next) {
  std::ranges::sort(next, {}, &User::Name);
  auto setting = dummySetting(next);
  std::lock_guard lock(mutex);
  users = std::move(next);
  if (setting) dummy = std::move(*setting);
  // Tells run that a check in progress used the former users; with the clearing below, no answer
  // from them is remembered.
  ++generation;
  cache.clear();
  failed.clear();
  failedOrder.clear();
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

BasicAuth::Clock::time_point BasicAuth::now() const { return hooks.Now ? hooks.Now() : Clock::now(); }

void BasicAuth::forgetFailuresBefore(Clock::time_point at) {
  // Every failure is kept equally long, so the oldest ends first.
  while (!failedOrder.empty() && failedOrder.front().second <= at) {
    failed.erase(failedOrder.front().first);
    failedOrder.pop_front();
  }
}

// The caller holds the mutex. Successes have no deadline: they last until the cache fills or the
// users change. No value means that only bcrypt can tell.
std::optional<Verdict> BasicAuth::remembered(const Digest& d, Clock::time_point at) {
  if (cache.contains(d)) return Verdict::Allowed;
  forgetFailuresBefore(at);
  if (failed.contains(d)) return Verdict::Denied;
  return std::nullopt;
}

void BasicAuth::remember(const Digest& d, bool ok, Clock::time_point at) {
  if (ok) {
    if (cache.size() >= kMaxCached) cache.clear();
    cache.insert(d);
    return;
  }
  forgetFailuresBefore(at);
  if (failed.contains(d)) return;  // two of the same were waiting at once
  // At the limit the oldest failure makes room. failed and failedOrder hold the same digests, so
  // both must change together.
  if (failed.size() >= kMaxFailures) {
    failed.erase(failedOrder.front().first);
    failedOrder.pop_front();
  }
  failed.insert(d);
  failedOrder.emplace_back(d, at + kFailureMemory);
}

bool BasicAuth::failing(const Peer& peer, Clock::time_point at) const {
  return peer.failures >= kFailingAfter && at - peer.lastFailure < kFailureMemory;
}

// A Running peer is in no list; moveTo handles that case before it gets here.
std::list<PeerKey>& BasicAuth::listOf(Line line) {
  switch (line) {
    case Line::Good: return good;
    case Line::Failing: return failingTurn;
    default: return idle;
  }
}

// Keeps each peer in the one list its line names, joining at the back, with peer.at pointing to
// its place. peer.at means nothing while the peer is Running, as its entry is erased.
void BasicAuth::moveTo(Peer& peer, const PeerKey& who, Line to) {
  if (peer.line == Line::Running) {
    std::list<PeerKey>& into = listOf(to);
    peer.at = into.insert(into.end(), who);
  } else if (to == Line::Running) {
    listOf(peer.line).erase(peer.at);
  } else {
    // splice keeps the iterator valid, now pointing into the other list.
    listOf(to).splice(listOf(to).end(), listOf(peer.line), peer.at);
  }
  peer.line = to;
}

std::optional<Verdict> BasicAuth::Quick(std::optional<std::string_view> authorization) {
  if (!authorization) return Verdict::Denied;
  auto given = ParseBasicAuthorization(*authorization);
  if (!given) return Verdict::Denied;
  Digest d = digest(*given);
  wipe(given->Password);
  std::lock_guard lock(mutex);
  return remembered(d, now());
}

// False leaves job unmoved, so Check can still answer it. When the table is full, the peer idle
// longest is forgotten with its failure count; if none is idle, the newcomer is refused.
bool BasicAuth::admit(const PeerKey& who, Job& job, Clock::time_point at) {
  auto it = peers.find(who);
  if (it == peers.end()) {
    if (peers.size() >= kMaxPeers) {
      if (idle.empty()) return false;
      peers.erase(idle.front());
      idle.pop_front();
    }
    it = peers.emplace(who, Peer{}).first;
    it->second.at = idle.insert(idle.end(), who);
  }
  Peer& peer = it->second;
  if (peer.waiting.size() >= kPeerPlaces) return false;
  peer.waiting.push_back(std::move(job));
  ++waitingCount;
  // However many jobs a peer has, it holds one place in line. One that is Running is left alone,
  // since run puts it back in line afterwards.
  if (peer.line == Line::Idle) moveTo(peer, who, failing(peer, at) ? Line::Failing : Line::Good);
  return true;
}

// done is called once: here for an immediate answer, otherwise later on the verifier thread.
void BasicAuth::Check(std::optional<std::string_view> authorization, std::string_view peer, Done done) {
  if (!authorization) return done(Verdict::Denied);
  auto given = ParseBasicAuthorization(*authorization);
  if (!given) return done(Verdict::Denied);
  Job job{.Given = std::move(*given), .Key = {}, .Finish = std::move(done)};
  job.Key = digest(job.Given);
  const PeerKey who = PeerOf(peer);
  std::optional<Verdict> answer;
  {
    std::lock_guard lock(mutex);
    const Clock::time_point at = now();
    answer = remembered(job.Key, at);
    if (!answer) {
      if (!stopping && admit(who, job, at)) {
        wake.notify_one();
        return;
      }
      answer = Verdict::Busy;
    }
  }
  // Reached only if the job was not admitted; the lock is gone by now, so the callback may call
  // this object again.
  wipe(job.Given.Password);
  job.Finish(*answer);
}

std::size_t BasicAuth::Waiting() const {
  std::lock_guard lock(mutex);
  return waitingCount;
}

// Called only from run, without the lock: cryptData has no other user. crypt_rn takes cost and
// salt from hash and returns the full hash, so a match is equality; the dummy setting, being
// shorter, never equals one.
bool BasicAuth::verify(const Credentials& given, const std::string& hash) {
  if (hooks.Verify) return hooks.Verify(given.Password, hash);
  auto* data = reinterpret_cast<crypt_data*>(cryptData.get());
  std::memset(data, 0, sizeof *data);
  const char* out = crypt_rn(given.Password.c_str(), hash.c_str(), data, sizeof *data);
  bool match = out && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data, sizeof *data);
  return match;
}

void BasicAuth::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || waitingCount > 0; });
    if (stopping) break;
    // Failing peers get a turn only when no good one waits. A waitingCount above 0 means one of
    // the two lists has an entry, since no peer is Running here.
    std::list<PeerKey>& turn = good.empty() ? failingTurn : good;
    // A copy, as moveTo erases the list entry it comes from.
    const PeerKey who = turn.front();
    // A peer is never forgotten while its check runs, and map nodes stay put.
    Peer& peer = peers.find(who)->second;
    Job job = std::move(peer.waiting.front());
    peer.waiting.pop_front();
    --waitingCount;
    moveTo(peer, who, Line::Running);
    // The users in force now: a reload while the check waited counts.
    auto it = std::ranges::lower_bound(users, job.Given.User, {}, &User::Name);
    const bool known = it != users.end() && it->Name == job.Given.User;
    // Copied, because SetUsers may replace users once the lock is released.
    const std::string hash = known ? it->Hash : dummy;
    const std::uint64_t checkedUnder = generation;
    lock.unlock();

    // bcrypt runs for unknown users too, so timing does not tell them apart.
    const bool ok = verify(job.Given, hash) && known;
    wipe(job.Given.Password);

    lock.lock();
    const Clock::time_point at = now();
    // A check begun under the users before a reload is answered, not remembered.
    if (checkedUnder == generation) remember(job.Key, ok, at);
    if (ok) {
      peer.failures = 0;
    } else {
      // With 2 earlier failures, a recent last one makes this the third; if it is older than
      // kFailureMemory, the count starts again at 1.
      peer.failures = (at - peer.lastFailure < kFailureMemory ? peer.failures : 0) + 1;
      peer.lastFailure = at;
    }
    if (peer.waiting.empty()) {
      moveTo(peer, who, Line::Idle);
    } else {
      // Going to the back makes peers take turns: if A has two jobs and B one, both in the same
      // line, the order is A, B, A.
      moveTo(peer, who, failing(peer, at) ? Line::Failing : Line::Good);
    }
    lock.unlock();
    job.Finish(ok ? Verdict::Allowed : Verdict::Denied);
    lock.lock();
  }
  // Shutting down: whoever still waits gets an answer, not silence.
  std::vector<Job> left;
  // No job can arrive after this, as Check tests stopping under the same lock.
  for (auto& [who, peer] : peers) {
    for (Job& job : peer.waiting) left.push_back(std::move(job));
    peer.waiting.clear();
  }
  waitingCount = 0;
  lock.unlock();
  for (Job& job : left) {
    wipe(job.Given.Password);
    job.Finish(Verdict::Busy);
  }
}

}  // namespace vantrel::webconfig
