/*
 * Tests the parsing of Basic credentials, the grouping of addresses into peers, and BasicAuth,
 * which checks passwords, remembers verdicts and queues checks by peer. BasicAuthTest uses real
 * bcrypt hashes; FairnessTest swaps in the hooks of SteppedVerifier, so the test decides when a
 * check ends and what time it is. Requests go in through Check, either blocking in the check
 * helper or with a callback from Answers that files the verdict by password. The ordering tests
 * share one pattern: close the verifier, let one check occupy it, wait with WaitForRuns until it
 * has begun, queue the others, then open and compare the order of runs.
 */
#include "lib/webconfig/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tests/support/bcrypt.h"
#include "tests/support/http_client.h"

namespace vantrel::webconfig {
namespace {

std::string basic(const std::string& user, const std::string& password) {
  return testing::BasicAuthorization(user, password);
}

// Linux keeps one entry per thread of the process in this folder, so two counts taken at different
// times show whether threads were added between them.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ParseBasicAuthorizationTest, Values) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The scheme matches in either case but takes exactly one space after it. The first colon ends
  // the user name, so "user:pa:ss" gives the password "pa:ss", and an empty user or password is
  // still a valid pair.
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", std::pair{"user", "pass"}},
      {"bAsIc dXNlcjpwYXNz", std::pair{"user", "pass"}},
      {"Basic dXNlcjpwYTpzcw==", std::pair{"user", "pa:ss"}},
      {"Basic dXNlcjo=", std::pair{"user", ""}},
      {"Basic OnBhc3M=", std::pair{"", "pass"}},
      {"Basic dXNlcg==", std::nullopt},        // no colon
      {"Basic dXNlcjpwYQBzcw==", std::nullopt},  // "pa\0ss": bcrypt would stop at the NUL
      {"Basic dXNlcjpwYXNz=", std::nullopt},   // bad length
      {"Basic dXNlcj*wYXNz", std::nullopt},    // not base64
      {"Basic dXNl=jpw", std::nullopt},        // padding inside
      {"Basic  dXNlcjpwYXNz", std::nullopt},
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {"Basic", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseBasicAuthorization(c.value);
    // Stopping here on a mismatch is what allows c.want to be dereferenced below: past this line,
    // a value in got means a value in c.want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->User, c.want->first);
      EXPECT_EQ(got->Password, c.want->second);
    }
  }
}

TEST(PeerOfTest, AddressesAndTheirPeers) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // IPv4 addresses are peers one by one, while IPv6 addresses share a peer within a /64, with the
  // zone after % ignored. Text that is no address falls into one common peer, which must stay
  // distinct from the real address 0.0.0.0.
  const Case cases[] = {
      {"127.0.0.2", "::ffff:127.0.0.2", true},  // a dual-stack listener's form of IPv4
      {"127.0.0.1", "127.0.0.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1%lo", "fe80::2", true},
      {"::1", "127.0.0.1", false},
      {"::1", "::ffff:0.0.0.1", false},  // both in ::/64, but one is IPv4
      {"", "not an address", true},      // no address known: one peer
      {"", "0.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    EXPECT_EQ(PeerOf(c.a) == PeerOf(c.b), c.same);
  }
}

class BasicAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The second argument is bcrypt's cost, a power of two: 4 means 16 rounds and 12 means 4096,
    // so a check against slowHash takes about 256 times as long and keeps the verifier busy.
    // FairnessTest inherits this set-up and runs it again for its own suite.
    fastHash = new std::string(testing::BcryptHash("secret", 4));
    slowHash = new std::string(testing::BcryptHash("slow", 12));
  }
  static void TearDownTestSuite() {
    delete fastHash;
    delete slowHash;
  }

  std::unique_ptr<BasicAuth> make(std::vector<User> users, VerifierHooks hooks = {}) {
    auto auth = BasicAuth::New(std::move(users), std::move(hooks));
    EXPECT_TRUE(auth);
    return std::move(*auth);
  }

  // Turns the callback into a blocking call: the future waits until the callback has filled the
  // promise, on whichever thread that happens. With a SteppedVerifier it must be open, or a
  // password not yet remembered would block here for good. A second answer to one call would make
  // set_value throw.
  Verdict check(BasicAuth& auth, std::optional<std::string> value, const std::string& peer = "127.0.0.1") {
    std::promise<Verdict> answer;
    auto got = answer.get_future();
    auth.Check(value, peer, [&](Verdict v) { answer.set_value(v); });
    return got.get();
  }

  static std::string* fastHash;
  static std::string* slowHash;
};

std::string* BasicAuthTest::fastHash = nullptr;
std::string* BasicAuthTest::slowHash = nullptr;

TEST_F(BasicAuthTest, VerifiesAndRemembersRightAndWrongPasswords) {
  auto auth = make({{"alice", *fastHash}});
  EXPECT_EQ(check(*auth, std::nullopt), Verdict::Denied);
  EXPECT_EQ(check(*auth, "Basic !!"), Verdict::Denied);
  // Quick answers from what is already known and runs no bcrypt, so it has no verdict for this
  // password until the Check on the next line has finished.
  EXPECT_EQ(auth->Quick(basic("alice", "wrong")), std::nullopt);
  EXPECT_EQ(check(*auth, basic("alice", "wrong")), Verdict::Denied);
  EXPECT_EQ(auth->Quick(basic("alice", "wrong")), Verdict::Denied);
  // The explicit length of 11 (6 for "secret", 1 for the NUL, 4 for "junk") keeps the NUL in the
  // string. If it reached bcrypt, hashing would end at the NUL and the password would match as
  // "secret".
  EXPECT_EQ(check(*auth, basic("alice", std::string("secret\0junk", 11))), Verdict::Denied);
  EXPECT_EQ(check(*auth, basic("bob", "secret")), Verdict::Denied);
  EXPECT_EQ(auth->Quick(basic("alice", "secret")), std::nullopt);
  EXPECT_EQ(check(*auth, basic("alice", "secret")), Verdict::Allowed);
  EXPECT_EQ(auth->Quick(basic("alice", "secret")), Verdict::Allowed);
  EXPECT_EQ(check(*auth, basic("alice", "secret")), Verdict::Allowed);
  // The user is part of what is remembered.
  EXPECT_EQ(auth->Quick(basic("alicf", "secret")), std::nullopt);
  // Without a header there is nothing to verify, so this is a verdict and not the nullopt of an
  // unknown password.
  EXPECT_EQ(auth->Quick(std::nullopt), Verdict::Denied);
}

TEST_F(BasicAuthTest, NewUsersForgetEveryVerifiedPassword) {
  auto auth = make({{"alice", *fastHash}});
  ASSERT_EQ(check(*auth, basic("alice", "secret")), Verdict::Allowed);
  ASSERT_EQ(check(*auth, basic("alice", "changed")), Verdict::Denied);
  // "changed" was denied a moment ago and is now the right password. If wrong passwords outlived
  // the new users, alice would still be denied with it.
  auth->SetUsers({{"alice", testing::BcryptHash("changed", 4)}});
  EXPECT_EQ(auth->Quick(basic("alice", "secret")), std::nullopt);
  EXPECT_EQ(auth->Quick(basic("alice", "changed")), std::nullopt);
  EXPECT_EQ(check(*auth, basic("alice", "secret")), Verdict::Denied);
  EXPECT_EQ(check(*auth, basic("alice", "changed")), Verdict::Allowed);
}

TEST_F(BasicAuthTest, UnknownUsersWaitForBcryptLikeKnownOnes) {
  auto auth = make({{"alice", *fastHash}, {"slow", *slowHash}});
  std::atomic<int> done = 0;
  // This check at cost 12 must outlast the next few lines. An unknown user answered without bcrypt
  // would raise done before it is read, and the time taken would tell which users exist.
  auth->Check(basic("slow", "wrong"), "127.0.0.1", [&](Verdict) { ++done; });
  auth->Check(basic("mallory", "x"), "127.0.0.1", [&](Verdict v) {
    EXPECT_EQ(v, Verdict::Denied);
    ++done;
  });
  // Still waiting behind the slow one, not answered at once.
  EXPECT_EQ(done.load(), 0);
  // Waiting leaves out a check that is running, so the count is 1 if the slow one has been taken
  // up and 2 if it has not.
  EXPECT_GE(auth->Waiting(), 1u);
  while (done.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(BasicAuthTest, ShutdownAnswersWhoeverWaits) {
  auto auth = make({{"slow", *slowHash}});
  std::atomic<int> busy = 0, answered = 0;
  for (int i = 0; i < 3; ++i) {
    auth->Check(basic("slow", "wrong" + std::to_string(i)), "127.0.0.1", [&](Verdict v) {
      if (v == Verdict::Busy) ++busy;
      ++answered;
    });
  }
  // The callbacks write to busy and answered on this stack, so the destructor has to deliver the
  // verdicts before it returns; nothing here waits for them afterwards.
  auth.reset();
  EXPECT_EQ(answered.load(), 3);
  // One of the three may already be inside bcrypt and get its real verdict; those still queued are
  // answered Busy.
  EXPECT_GE(busy.load(), 2);
}

// bcrypt and the clock replaced: each check waits until the test lets it
// run, so the order the verifier takes them in shows, and time moves only
// when the test moves it. The password "right" is the only one that matches.
class SteppedVerifier {
 public:
  // The hooks hold this pointer, so the object must outlive the BasicAuth that was given them.
  VerifierHooks Hooks() {
    return VerifierHooks{
        .Verify =
            [this](const std::string& password, const std::string& hash) {
              std::unique_lock lock(mutex);
              // Recorded before the wait below, so a check that is being held already counts as
              // begun in WaitForRuns and shows in Ran.
              ran.push_back(password);
              hashes.push_back(hash);
              changed.notify_all();
              // The wait gives up the mutex, which lets the test thread call Ran or Open while
              // this check is held.
              changed.wait(lock, [&] { return open || allowed > 0; });
              if (!open) --allowed;
              return password == "right";
            },
        .Now = [this] { return std::chrono::steady_clock::time_point(std::chrono::hours(1) + elapsed.load()); },
    };
  }

  // Until n checks have begun.
  void WaitForRuns(std::size_t n) {
    // n counts from the start of the test, finished checks included: after five finished checks,
    // the next one held is waited for with 6.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ran.size() >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  void Close() {
    // Nobody needs waking, since closing releases no check; one that is already past its wait
    // finishes as before.
    std::lock_guard lock(mutex);
    open = false;
  }
  // The passwords checked so far, in order, and the hash each was checked against.
  std::vector<std::string> Ran() {
    std::lock_guard lock(mutex);
    return ran;
  }
  std::vector<std::string> Hashes() {
    std::lock_guard lock(mutex);
    return hashes;
  }
  // Moves the clock without waking anyone: an expiry shows when the verifier next calls Now. The
  // load and the store are separate steps, so calls belong on one thread.
  void Pass(std::chrono::seconds s) { elapsed = elapsed.load() + s; }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran, hashes;
  int allowed = 0;
  bool open = false;
  // Atomic because Now reads it on the verifier's side without taking the mutex.
  std::atomic<std::chrono::seconds> elapsed{std::chrono::seconds(0)};
};

// The verdicts of checks sent without waiting, by the password sent.
class Answers {
 public:
  // The password is copied into the callback, which may run long after the caller's string is
  // gone. It is also the key, so a test must send a different password each time: a repeated one
  // overwrites its verdict and leaves the count in WaitFor unchanged.
  BasicAuth::Done For(const std::string& password) {
    return [this, password](Verdict v) {
      std::lock_guard lock(mutex);
      got[password] = v;
      // Busy from inside Check is the peer turned away without waiting.
      if (std::this_thread::get_id() == caller) atOnce.push_back(password);
      changed.notify_all();
    };
  }
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return got.size() >= n; });
  }
  std::optional<Verdict> Of(const std::string& password) {
    std::lock_guard lock(mutex);
    auto it = got.find(password);
    return it == got.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<std::string> AtOnce() {
    std::lock_guard lock(mutex);
    return atOnce;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Verdict> got;
  std::vector<std::string> atOnce;
  // The thread that builds the fixture, which is also the one that calls Check in these tests.
  const std::thread::id caller = std::this_thread::get_id();
};

class FairnessTest : public BasicAuthTest {
 protected:
  // A check left waiting would keep the verifier from stopping.
  void TearDown() override {
    verifier.Open();
    auth.reset();
  }

  void send(const std::string& peer, const std::string& password, const std::string& user = "alice") {
    auth->Check(basic(user, password), peer, answers.For(password));
  }

  // The order of these members matters: auth is built from verifier's hooks and calls back into
  // answers, so both must exist before it and be destroyed after it.
  SteppedVerifier verifier;
  Answers answers;
  // A hash of the right cost; the stepped verifier never reads it.
  std::unique_ptr<BasicAuth> auth = make({{"alice", "$2y$10$" + std::string(53, 'a')}}, verifier.Hooks());
};

TEST_F(FairnessTest, EachPeerWaitsBehindItself) {
  std::size_t threads = threadCount();
  send("10.0.0.1", "a1");
  // Until a1 has left the queue it would take up one of its peer's places, and a5 could be turned
  // away instead of a6.
  verifier.WaitForRuns(1);
  for (int i = 2; i <= 6; ++i) send("10.0.0.1", "a" + std::to_string(i));
  send("10.0.0.2", "b1");
  send("::ffff:10.0.0.3", "c1");
  // a1 runs, four of its peer wait, the fifth is turned away at once.
  EXPECT_EQ(answers.AtOnce(), std::vector<std::string>{"a6"});
  EXPECT_EQ(answers.Of("a6"), Verdict::Busy);
  EXPECT_EQ(auth->Waiting(), kPeerPlaces + 2);
  EXPECT_EQ(threadCount(), threads);  // waiting holds no thread
  verifier.Open();
  // Eight verdicts for seven runs: the Busy for a6 counts as an answer too.
  answers.WaitFor(8);
  // The other peers came last and went second: after a1, one check of
  // each peer ahead, then 10.0.0.1's own.
  EXPECT_EQ(verifier.Ran(), (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3", "a4", "a5"}));
  // Its places are free again.
  send("10.0.0.1", "a7");
  answers.WaitFor(9);
  EXPECT_EQ(answers.Of("a7"), Verdict::Denied);
}

TEST_F(FairnessTest, PeersWhoseChecksKeepFailingGoAfterTheOthers) {
  verifier.Open();
  send("10.0.0.1", "x1");
  send("10.0.0.1", "x2");
  send("10.0.0.3", "y1");
  send("10.0.0.3", "y2");
  send("10.0.0.2", "typo");  // one mistake is forgiven
  answers.WaitFor(5);
  verifier.Close();
  // Occupies the verifier as the sixth run, so the next three checks are all queued before one of
  // them is picked.
  send("10.0.0.9", "hold");
  verifier.WaitForRuns(6);
  send("10.0.0.1", "x3");
  send("10.0.0.3", "y3");
  send("10.0.0.2", "right");
  verifier.Open();
  answers.WaitFor(9);
  EXPECT_EQ(answers.Of("right"), Verdict::Allowed);
  const std::vector<std::string> ran = verifier.Ran();
  // The first five runs were the failures that set the scene. "right" was queued last but runs
  // ahead of x3 and y3, whose peers have failed twice.
  EXPECT_EQ(std::vector<std::string>(ran.begin() + 5, ran.end()),
            (std::vector<std::string>{"hold", "right", "x3", "y3"}));

  // A minute later 10.0.0.1's failures are forgotten; 10.0.0.3 has just
  // failed twice again.
  verifier.Pass(kFailureMemory);
  send("10.0.0.3", "y4");
  send("10.0.0.3", "y5");
  answers.WaitFor(11);
  verifier.Close();
  send("10.0.0.9", "hold2");
  verifier.WaitForRuns(12);
  send("10.0.0.3", "y6");
  send("10.0.0.1", "x4");
  verifier.Open();
  answers.WaitFor(14);
  EXPECT_EQ(verifier.Ran().back(), "y6");
}

TEST_F(FairnessTest, FailuresAreRememberedBrieflyAndForgottenAtReload) {
  verifier.Open();
  // Counts real verifications; a verdict given from memory leaves it unchanged.
  auto runs = [&] { return verifier.Ran().size(); };
  EXPECT_EQ(check(*auth, basic("alice", "wrong"), "10.0.0.1"), Verdict::Denied);
  EXPECT_EQ(check(*auth, basic("mallory", "wrong"), "10.0.0.1"), Verdict::Denied);
  EXPECT_EQ(runs(), 2u);
  // Keyed by user and password, whoever sends them.
  EXPECT_EQ(check(*auth, basic("alice", "wrong"), "10.0.0.2"), Verdict::Denied);
  EXPECT_EQ(check(*auth, basic("mallory", "wrong"), "10.0.0.2"), Verdict::Denied);
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(check(*auth, basic("alice", "wrong2"), "10.0.0.2"), Verdict::Denied);
  EXPECT_EQ(runs(), 3u);

  verifier.Pass(kFailureMemory - std::chrono::seconds(1));
  EXPECT_EQ(check(*auth, basic("alice", "wrong"), "10.0.0.1"), Verdict::Denied);
  EXPECT_EQ(runs(), 3u);
  // Brings the age of the first failure to exactly kFailureMemory, where it no longer counts. The
  // answer from memory a second earlier did not prolong it.
  verifier.Pass(std::chrono::seconds(1));
  EXPECT_EQ(check(*auth, basic("alice", "wrong"), "10.0.0.1"), Verdict::Denied);
  EXPECT_EQ(runs(), 4u);

  auth->SetUsers({{"alice", "$2y$10$" + std::string(53, 'b')}});
  // The fourth run has just recorded this failure again, so its age cannot explain why it is gone;
  // the new users do.
  EXPECT_EQ(auth->Quick(basic("alice", "wrong")), std::nullopt);
  EXPECT_EQ(auth->Quick(basic("alice", "wrong2")), std::nullopt);
  EXPECT_EQ(check(*auth, basic("alice", "wrong"), "10.0.0.1"), Verdict::Denied);
  EXPECT_EQ(runs(), 5u);
}

TEST_F(FairnessTest, TheOldestFailureGoesFirstWhenTheCacheIsFull) {
  verifier.Open();
  // The bound is inclusive, so this makes kMaxFailures + 1 failures, one more than fit. The clock
  // stands still meanwhile, so w0 is dropped for its place in the order and not for its age.
  for (std::size_t i = 0; i <= kMaxFailures; ++i) {
    ASSERT_EQ(check(*auth, basic("alice", "w" + std::to_string(i))), Verdict::Denied);
  }
  EXPECT_EQ(auth->Quick(basic("alice", "w0")), std::nullopt);
  EXPECT_EQ(auth->Quick(basic("alice", "w1")), Verdict::Denied);
  EXPECT_EQ(auth->Quick(basic("alice", "w" + std::to_string(kMaxFailures))), Verdict::Denied);
}

TEST_F(FairnessTest, ThePeerTableIsBounded) {
  send("10.1.0.0", "hold");
  verifier.WaitForRuns(1);
  // Spreads the index over the last two octets: 300 becomes 10.2.1.44. Addresses stay distinct and
  // valid for indexes below 65536.
  auto peer = [](std::size_t i) { return fmt::format("10.2.{}.{}", i / 256, i % 256); };
  // Starts at 1 because the peer of "hold" already takes one entry, which brings the table to
  // exactly kMaxPeers.
  for (std::size_t i = 1; i < kMaxPeers; ++i) send(peer(i), "p" + std::to_string(i));
  EXPECT_TRUE(answers.AtOnce().empty());
  // Every peer known has a check waiting: a new one is turned away, a
  // known one still has places.
  send("10.3.0.0", "new");
  send(peer(1), "again");
  EXPECT_EQ(answers.AtOnce(), std::vector<std::string>{"new"});
  // "hold" is running and "new" was refused, so this is the kMaxPeers - 1 checks of the loop plus
  // "again".
  EXPECT_EQ(auth->Waiting(), kMaxPeers);
  verifier.Open();
  answers.WaitFor(kMaxPeers + 2);
  // Now idle peers make room.
  send("10.3.0.0", "new2");
  answers.WaitFor(kMaxPeers + 3);
  EXPECT_EQ(answers.Of("new2"), Verdict::Denied);
}

TEST_F(FairnessTest, UnknownUsersAreCheckedAtTheCheapestCost) {
  verifier.Open();
  auth->SetUsers({{"alice", "$2y$12$" + std::string(53, 'a')}, {"bob", "$2y$11$" + std::string(53, 'b')}});
  EXPECT_EQ(check(*auth, basic("mallory", "x")), Verdict::Denied);
  EXPECT_EQ(check(*auth, basic("bob", "x")), Verdict::Denied);
  auth->SetUsers({{"alice", "$2y$12$" + std::string(53, 'a')}});
  EXPECT_EQ(check(*auth, basic("mallory", "x")), Verdict::Denied);
  const std::vector<std::string> hashes = verifier.Hashes();
  // The last check repeats mallory's password. It reaches the verifier, making three runs, because
  // SetUsers dropped the remembered failure.
  ASSERT_EQ(hashes.size(), 3u);
  // For an unknown user only the cost is fixed, here the lower of 12 and 11; bob is checked
  // against his own hash.
  EXPECT_TRUE(hashes[0].starts_with("$2y$11$")) << hashes[0];
  EXPECT_EQ(hashes[1], "$2y$11$" + std::string(53, 'b'));
  EXPECT_TRUE(hashes[2].starts_with("$2y$12$")) << hashes[2];
}

}  // namespace
}  // namespace vantrel::webconfig
