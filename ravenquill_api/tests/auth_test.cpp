/*
 * Checks how APIAuthenticator accepts account ids, builds signed tokens, reuses them and replaces
 * them near expiry. Several token tests inject a clock whose time the test sets, then unpack the
 * claims to compare exact times and order. One test uses real time instead and hands the token to
 * a Python JWT library, so that signature and claims are also judged by an independent
 * implementation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_text/codec.hpp"
#include "support.hpp"

using namespace ravenquill;

namespace {

// The bytes \xC3\xA9 are one UTF-8 letter, so signing must use the key's bytes unchanged; the
// Python check gets the same bytes by encoding its key as UTF-8.
constexpr const char* kApiKey = "api-key-\xC3\xA9-secret";

// Takes the payload between the two dots of header.payload.signature without checking the
// signature. ordered_json keeps the claims in the token's order, which the order checks rely on.
nlohmann::ordered_json claims_of(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return nlohmann::ordered_json::parse(
      codec::base64url_decode(token.substr(first + 1, second - first - 1)).value());
}

// Each clock shares `now` through the shared_ptr, so a test can move time after the authenticator
// has taken its clock. The .25 shows that iat, nbf and exp drop the fraction of a second.
struct FakeWallClock {
  std::shared_ptr<double> now = std::make_shared<double>(1'700'000'000.25);
  WallClock clock() const {
    return [now = now] { return *now; };
  }
};

} // namespace

TEST(AccountId, FollowsTheRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Valid means upper-case RQA- followed by one or more ASCII digits and nothing else, not even a
  // space at either end.
  const Case cases[] = {
      {"RQA-1", true},     {"RQA-0123456789", true}, {"RQA-", false},
      {"rqa-123", false},  {"Rqa-123", false},       {" RQA-123", false},
      {"RQA-123 ", false}, {"RQA-12a3", false},      {"RQA--123", false},
      {"", false},         {"RQB-123", false},       {"RQA-\xD9\xA3", false}, // Arabic-Indic 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.valid) {
      EXPECT_TRUE(APIAuthenticator::validate_account_id(c.id));
      EXPECT_NO_THROW(APIAuthenticator(c.id, kApiKey));
    } else {
      EXPECT_THAT([&] { APIAuthenticator(c.id, kApiKey); },
                  testing::ThrowsMessage<AuthenticationError>(
                      testing::StrEq("Invalid Account ID: " + c.id + ".")))
          << c.id;
    }
  }
}

TEST(AccessToken, CarriesTheClaimsInOrder) {
  rqtest::ScopedSettings scoped("https://forms.example.com", "forms.example.com");
  FakeWallClock wall;
  APIAuthenticator auth("RQA-42", kApiKey, wall.clock());
  const AccessToken token = auth.create_token();
  const auto claims = claims_of(token.value);
  const nlohmann::ordered_json expected = {
      {"iss", "forms.example.com"}, {"sub", "RQA-42"},      {"aud", "api"},
      {"iat", 1'700'000'000},       {"nbf", 1'700'000'000}, {"exp", 1'700'000'300}};
  // Comparing text also fixes claim order and number form: 1700000000.0 equals the integer as a
  // value but not as text.
  EXPECT_EQ(claims.dump(), expected.dump());
  EXPECT_EQ(token.expires, 1'700'000'300);
  const auto header = nlohmann::json::parse(
      codec::base64url_decode(token.value.substr(0, token.value.find('.'))).value());
  EXPECT_EQ(header["alg"], "HS256");
}

TEST(AccessToken, IsReusedUntilFifteenSecondsAreLeft) {
  FakeWallClock wall;
  APIAuthenticator auth("RQA-42", kApiKey, wall.clock());
  const std::string first = auth.get_access_token();
  const auto issued = claims_of(first)["iat"].get<std::int64_t>();

  *wall.now = static_cast<double>(issued + 300 - 15); // exactly 15 s left: reused
  EXPECT_EQ(auth.get_access_token(), first);

  *wall.now = static_cast<double>(issued + 300) - 14.9; // 14.9 s left: replaced
  // The clock stands at issued + 285.1, so the new iat is issued + 285 and the new exp is issued +
  // 585.
  const std::string second = auth.get_access_token();
  EXPECT_NE(second, first);
  const auto claims = claims_of(second);
  EXPECT_EQ(claims["iat"].get<std::int64_t>(), issued + 285);
  EXPECT_EQ(claims["exp"].get<std::int64_t>(), issued + 285 + 300);
  EXPECT_EQ(auth.get_authorization_header(), "Bearer " + second);
}

TEST(AccessToken, SingleUseTokenCarriesANonceAndBecomesTheCachedToken) {
  FakeWallClock wall;
  APIAuthenticator auth("RQA-42", kApiKey, wall.clock());
  const std::string plain = auth.get_access_token();
  // The clock has not moved and `plain` is still fresh, yet a new token is made and takes its
  // place in the cache.
  const std::string single = auth.get_single_use_token();
  const auto claims = claims_of(single);
  ASSERT_TRUE(claims.contains("nonce"));
  EXPECT_EQ(claims.back().get<std::string>(), claims["nonce"].get<std::string>()); // last claim
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding.
  EXPECT_EQ(claims["nonce"].get<std::string>().size(), 43u);
  EXPECT_NE(single, plain);
  EXPECT_EQ(auth.get_access_token(), single);
  EXPECT_NE(claims_of(auth.get_single_use_token())["nonce"], claims["nonce"]);
}

TEST(AccessToken, NonceIsBase64UrlOf32Bytes) {
  const std::string nonce = APIAuthenticator::create_nonce();
  ASSERT_EQ(nonce.size(), 43u);
  EXPECT_EQ(codec::base64url_decode(nonce)->size(), 32u);
}

TEST(AccessToken, SharedAuthenticatorServesManyThreads) {
  FakeWallClock wall;
  APIAuthenticator auth("RQA-42", kApiKey, wall.clock());
  std::vector<std::thread> threads;
  threads.reserve(8);
  // Sized before the threads start, so each thread writes only its own element and nothing
  // reallocates; the joins come before the reads.
  std::vector<std::string> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Turns 0, 50, 100 and 150 create a token and the other 196 ask for the header, so both
      // calls mix across threads.
      for (int i = 0; i < 200; ++i)
        seen[t] = i % 50 == 0 ? auth.create_token().value : auth.get_authorization_header();
    });
  for (auto& thread : threads)
    thread.join();
  for (const auto& value : seen)
    EXPECT_FALSE(value.empty());
}

TEST(AccessToken, IsAcceptedByAnIndependentJwtImplementation) {
  if (!rqtest::python_has_module("jwt"))
    GTEST_SKIP() << "python3-jwt is not installed";
  rqtest::ScopedSettings scoped("https://forms.example.com", "forms.example.com");
  // Takes no fake clock: jwt.decode compares exp with the real time, and a token issued at the
  // fixed fake time would have expired.
  APIAuthenticator auth("RQA-42", kApiKey);
  rqtest::TempDir dir;
  const auto script = dir.write("check.py", R"(import json, os, sys, jwt
token = os.environ["RQ_TOKEN"]
claims = jwt.decode(token, os.environ["RQ_KEY"].encode("utf-8"), algorithms=["HS256"],
                    audience="api", issuer="forms.example.com",
                    options={"require": ["iss", "sub", "aud", "iat", "nbf", "exp"]})
print(claims["sub"], list(claims))
)");
  for (const bool nonce : {false, true}) {
    ::setenv("RQ_TOKEN", auth.create_token(nonce).value.c_str(), 1);
    ::setenv("RQ_KEY", kApiKey, 1);
    const auto result = rqtest::run_command(std::string(rqtest::kPython) + " " + script.string());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // Python's list of the claims keeps the payload's order, so this pins the order too, with the
    // nonce last.
    const std::string expected =
        nonce ? "RQA-42 ['iss', 'sub', 'aud', 'iat', 'nbf', 'exp', 'nonce']\n"
              : "RQA-42 ['iss', 'sub', 'aud', 'iat', 'nbf', 'exp']\n";
    EXPECT_EQ(result.output, expected);
  }
  ::unsetenv("RQ_TOKEN");
  ::unsetenv("RQ_KEY");
}

TEST(Authenticator, VerifyRequestNeedsASubclass) {
  APIAuthenticator auth("RQA-42", kApiKey);
  EXPECT_THAT(
      [&] { auth.verify_request("Bearer x"); },
      testing::ThrowsMessage<NotImplementedError>(testing::StrEq("Please use a subclass.")));
}
