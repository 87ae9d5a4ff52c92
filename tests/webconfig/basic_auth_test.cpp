#include "lib/webconfig/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/support/bcrypt.h"

namespace vantrel::webconfig {
namespace {

std::string basic(const std::string& user, const std::string& password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = user + ":" + password, out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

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
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->User, c.want->first);
      EXPECT_EQ(got->Password, c.want->second);
    }
  }
}

class BasicAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fastHash = new std::string(testing::BcryptHash("secret", 4));
    slowHash = new std::string(testing::BcryptHash("slow", 12));
  }
  static void TearDownTestSuite() {
    delete fastHash;
    delete slowHash;
  }

  std::unique_ptr<BasicAuth> make(std::vector<User> users) {
    auto auth = BasicAuth::New(std::move(users));
    EXPECT_TRUE(auth);
    return std::move(*auth);
  }

  Verdict check(BasicAuth& auth, std::optional<std::string> value) {
    std::promise<Verdict> answer;
    auto got = answer.get_future();
    auth.Check(value, [&](Verdict v) { answer.set_value(v); });
    return got.get();
  }

  static std::string* fastHash;
  static std::string* slowHash;
};

std::string* BasicAuthTest::fastHash = nullptr;
std::string* BasicAuthTest::slowHash = nullptr;

TEST_F(BasicAuthTest, VerifiesAndRemembersOnlyRightPasswords) {
  auto auth = make({{"alice", *fastHash}});
  EXPECT_EQ(check(*auth, std::nullopt), Verdict::Denied);
  EXPECT_EQ(check(*auth, "Basic !!"), Verdict::Denied);
  EXPECT_EQ(check(*auth, basic("alice", "wrong")), Verdict::Denied);
  EXPECT_EQ(check(*auth, basic("alice", std::string("secret\0junk", 11))), Verdict::Denied);
  EXPECT_EQ(auth->Quick(basic("alice", "wrong")), std::nullopt);
  EXPECT_EQ(check(*auth, basic("bob", "secret")), Verdict::Denied);
  EXPECT_EQ(auth->Quick(basic("alice", "secret")), std::nullopt);
  EXPECT_EQ(check(*auth, basic("alice", "secret")), Verdict::Allowed);
  EXPECT_EQ(auth->Quick(basic("alice", "secret")), Verdict::Allowed);
  EXPECT_EQ(check(*auth, basic("alice", "secret")), Verdict::Allowed);
  // The user is part of what is remembered.
  EXPECT_EQ(auth->Quick(basic("alicf", "secret")), std::nullopt);
  EXPECT_EQ(auth->Quick(std::nullopt), Verdict::Denied);
}

TEST_F(BasicAuthTest, NewUsersForgetEveryVerifiedPassword) {
  auto auth = make({{"alice", *fastHash}});
  ASSERT_EQ(check(*auth, basic("alice", "secret")), Verdict::Allowed);
  auth->SetUsers({{"alice", testing::BcryptHash("changed", 4)}});
  EXPECT_EQ(auth->Quick(basic("alice", "secret")), std::nullopt);
  EXPECT_EQ(check(*auth, basic("alice", "secret")), Verdict::Denied);
  EXPECT_EQ(check(*auth, basic("alice", "changed")), Verdict::Allowed);
}

TEST_F(BasicAuthTest, UnknownUsersWaitForBcryptLikeKnownOnes) {
  auto auth = make({{"alice", *fastHash}, {"slow", *slowHash}});
  std::atomic<int> done = 0;
  auth->Check(basic("slow", "wrong"), [&](Verdict) { ++done; });
  auth->Check(basic("mallory", "x"), [&](Verdict v) {
    EXPECT_EQ(v, Verdict::Denied);
    ++done;
  });
  // Still waiting behind the slow one, not answered at once.
  EXPECT_EQ(done.load(), 0);
  EXPECT_GE(auth->Waiting(), 1u);
  while (done.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(BasicAuthTest, FloodIsBoundedAndHoldsNoThreads) {
  auto auth = make({{"alice", *fastHash}, {"slow", *slowHash}});
  std::size_t before = threadCount();
  std::atomic<int> denied = 0, busy = 0, busyAtOnce = 0;
  // One dear check holds the verifier while the rest arrive.
  auth->Check(basic("slow", "wrong"), [&](Verdict v) { (v == Verdict::Busy ? busy : denied)++; });
  const auto self = std::this_thread::get_id();
  for (int i = 0; i < 69; ++i) {
    auth->Check(basic("alice", "wrong" + std::to_string(i)), [&](Verdict v) {
      if (v == Verdict::Busy) {
        ++busy;
        if (std::this_thread::get_id() == self) ++busyAtOnce;  // turned away without waiting
      } else {
        ++denied;
      }
    });
  }
  EXPECT_EQ(threadCount(), before);
  EXPECT_LE(auth->Waiting(), kMaxWaiting);
  while (denied + busy < 70) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 64 wait, one runs (unless the verifier had not taken it yet).
  EXPECT_GE(busy.load(), 5);
  EXPECT_LE(busy.load(), 6);
  EXPECT_EQ(busyAtOnce.load(), busy.load());
}

TEST_F(BasicAuthTest, ShutdownAnswersWhoeverWaits) {
  auto auth = make({{"slow", *slowHash}});
  std::atomic<int> busy = 0, answered = 0;
  for (int i = 0; i < 3; ++i) {
    auth->Check(basic("slow", "wrong"), [&](Verdict v) {
      if (v == Verdict::Busy) ++busy;
      ++answered;
    });
  }
  auth.reset();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_GE(busy.load(), 2);
}

}  // namespace
}  // namespace vantrel::webconfig
