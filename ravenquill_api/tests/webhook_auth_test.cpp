/*
 * Checks how a webhook request is accepted or refused from its Authorization header. Most tests
 * build a token from JSON with the library's own codec, change one thing in it, and pass it to a
 * verifier whose clock stands still at kNow, so that the time limits can be tested to the second.
 * Reading the account ID is tested apart, because it works without verifying the token. The last
 * test takes its tokens from Python's jwt module instead, so that the verifier is not measured
 * only against the codec used here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/webhook_auth.hpp"
#include "ravenquill_text/codec.hpp"
#include "support.hpp"

using namespace ravenquill;
using ::testing::HasSubstr;

namespace {

// A double, so the time claims built from it are JSON floating-point numbers, while the Python
// tokens in the last test carry integers. The verifier has to read both.
constexpr double kNow = 1'700'000'000;
// Ends in the two UTF-8 bytes of an accented letter, so a key outside ASCII is covered on the C++
// and the Python side.
constexpr const char* kWebhookKey = "webhook-key-\xC3\xA9";
constexpr const char* kIssuer = "forms.example.com";

std::string encode_json(const nlohmann::ordered_json& value) {
  return codec::base64url_encode(value.dump(), false);
}

// A token signed the way the service signs one, with any header and claims.
std::string make_token(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims,
                       const std::string& key = kWebhookKey) {
  // The signature covers the two encoded segments and the dot between them, so this exact text
  // must be both signed and sent.
  const std::string input = encode_json(header) + "." + encode_json(claims);
  // value() throws on JSON that is not an object. The fallback lets the array header reach the
  // verifier instead of failing in this helper.
  const std::string alg = header.is_object() ? header.value("alg", "HS256") : "HS256";
  // Any other name, such as "RS256" or "hs256", is signed with SHA-256, so those tokens carry a
  // real HMAC and can be refused for their algorithm name.
  const auto hash = alg == "HS384"   ? codec::HashAlgorithm::sha384
                    : alg == "HS512" ? codec::HashAlgorithm::sha512
                                     : codec::HashAlgorithm::sha256;
  return input + "." + codec::base64url_encode(codec::hmac(hash, key, input), false);
}

// Valid at kNow: issued a second earlier, with sixty seconds left. Each call returns a new object
// for the test to change.
nlohmann::ordered_json good_claims() {
  return {{"iss", kIssuer},  {"sub", "RQA-77"}, {"aud", "webhook"},
          {"iat", kNow - 1}, {"nbf", kNow - 1}, {"exp", kNow + 60}};
}

// Works on its own copy. An existing claim keeps its place in the order, and a new one goes to the
// end.
nlohmann::ordered_json with(nlohmann::ordered_json claims, const std::string& name,
                            nlohmann::ordered_json value) {
  claims[name] = std::move(value);
  return claims;
}

nlohmann::ordered_json without(nlohmann::ordered_json claims, const std::string& name) {
  claims.erase(name);
  return claims;
}

// Members are made in the order they are declared, so the issuer is configured before the verifier
// is made, and the defaults return only after the verifier is gone.
class WebhookTest : public ::testing::Test {
protected:
  rqtest::ScopedSettings settings{"https://forms.example.com", kIssuer};
  WebhookAuthenticator verifier{kWebhookKey, [] { return kNow; }};

  // The refusal message, or "" when the header verifies.
  std::string refusal(const std::string& header) const {
    // Only AuthenticationError becomes text. Any other exception leaves this function and fails
    // the test, so each refusal must be of that type.
    try {
      verifier.verify_request(header);
      return "";
    } catch (const AuthenticationError& error) {
      return error.what();
    }
  }
};

const nlohmann::ordered_json kHS256 = {{"alg", "HS256"}, {"typ", "JWT"}};

} // namespace

TEST(AuthorizationHeader, SplitsAtSingleSpaces) {
  struct Case {
    std::string header;
    std::string token_or_error;
  };
  const std::string format = "Authorization header format is invalid.";
  const std::string scheme = "Authorization header scheme is invalid.";
  // The number of spaces is judged before the scheme: "Basic a b" is a format error, "Basic abc" a
  // scheme error. "Bearer " has its one space, so the parser returns an empty token and leaves the
  // refusal to verification.
  const Case cases[] = {
      {"Bearer abc", "abc"},   {"bearer abc", "abc"}, {"bEaReR abc", "abc"},
      {"Bearer ", ""},         {"Basic abc", scheme}, {"Bearerx abc", scheme},
      {" abc", scheme},        {"Bearer", format},    {"Bearer  abc", format},
      {"Bearer abc ", format}, {"", format},          {"Basic a b", format},
      {"Bearer\tabc", format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string got;
    try {
      got = Authenticator::parse_authorization_header(c.header);
    } catch (const AuthenticationError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.token_or_error) << "[" << c.header << "]";
  }
}

TEST_F(WebhookTest, VerifiesOnlyWhatTheServiceWouldSend) {
  struct Case {
    std::string name;
    std::string token;
    std::string refusal; // a piece of the message; empty: accepted
  };
  const auto token = [](const nlohmann::ordered_json& claims) {
    return make_token(kHS256, claims);
  };
  // Both time limits allow five seconds, but their edges differ. A token that expired 4.5 seconds
  // ago passes and one at exactly 5 is refused, while an "nbf" exactly 5 seconds ahead still
  // passes and 6 is refused.
  std::vector<Case> cases = {
      {"valid HS256", token(good_claims()), ""},
      {"valid HS384", make_token({{"alg", "HS384"}}, good_claims()), ""},
      {"valid HS512", make_token({{"alg", "HS512"}}, good_claims()), ""},
      {"audience list", token(with(good_claims(), "aud", {"other", "webhook"})), ""},
      {"api audience", token(with(good_claims(), "aud", "api")), "audience"},
      {"audience list without webhook", token(with(good_claims(), "aud", {"api"})), "audience"},
      {"exp 4 s ago", token(with(good_claims(), "exp", kNow - 4)), ""},
      {"exp 5 s ago", token(with(good_claims(), "exp", kNow - 5)), "expired"},
      {"exp 6 s ago", token(with(good_claims(), "exp", kNow - 6)), "expired"},
      {"nbf in 4 s", token(with(good_claims(), "nbf", kNow + 4)), ""},
      {"nbf in 5 s", token(with(good_claims(), "nbf", kNow + 5)), ""},
      {"nbf in 6 s", token(with(good_claims(), "nbf", kNow + 6)), "not yet valid"},
      {"fractional times", token(with(good_claims(), "exp", kNow - 4.5)), ""},
      {"wrong key", make_token(kHS256, good_claims(), "another key"),
       "Signature verification failed"},
      {"wrong issuer", token(with(good_claims(), "iss", "evil.example.com")), "issuer"},
      {"iat as text", token(with(good_claims(), "iat", "yesterday")), "\"iat\""},
      {"exp beyond 64 bits", token(with(good_claims(), "exp", 1e30)), "\"exp\""},
      {"alg none", encode_json({{"alg", "none"}}) + "." + encode_json(good_claims()) + ".",
       "not allowed"},
      {"alg RS256", make_token({{"alg", "RS256"}}, good_claims()), "not allowed"},
      {"alg lower case", make_token({{"alg", "hs256"}}, good_claims()), "not allowed"},
      {"no alg", make_token({{"typ", "JWT"}}, good_claims()), "no algorithm"},
      {"header is an array", make_token(nlohmann::ordered_json::array({"HS256"}), good_claims()),
       "header is not a JSON object"},
      {"payload is a string", make_token(kHS256, "claims"), "payload is not a JSON object"},
  };
  // All six claims are required, and the message must name the one taken out.
  for (const char* claim : {"iss", "sub", "aud", "iat", "nbf", "exp"})
    cases.push_back({std::string("missing ") + claim, token(without(good_claims(), claim)),
                     std::string("missing the \"") + claim + "\" claim"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = refusal("Bearer " + c.token);
    // Every string contains the empty string, so HasSubstr("") would pass on any refusal. Accepted
    // rows therefore need the exact comparison.
    if (c.refusal.empty())
      EXPECT_EQ(message, "") << c.name;
    else
      EXPECT_THAT(message, HasSubstr(c.refusal)) << c.name;
  }
  // Comparing the dumps as text also shows that the claims come back in the order they were sent.
  const auto claims = verifier.verify_request("bearer " + token(good_claims()));
  EXPECT_EQ(claims.dump(), good_claims().dump());
}

TEST_F(WebhookTest, HeaderErrorsAreTheParsersOwn) {
  // The token itself is good in both calls, so the refusal can only come from the header around
  // it.
  EXPECT_EQ(refusal("Bearer  " + make_token(kHS256, good_claims())),
            "Authorization header format is invalid.");
  EXPECT_EQ(refusal("Token " + make_token(kHS256, good_claims())),
            "Authorization header scheme is invalid.");
}

TEST_F(WebhookTest, HostileInputEndsInARefusal) {
  // A reader that recursed once per bracket would use stack for each of the 10,000 levels. The
  // input must end in a refusal, not a crash.
  std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  const std::string deep_payload = codec::base64url_encode(deep, false);
  const std::string header = encode_json(kHS256);
  // Each segment is 10 MiB, so the token joined from three of them is about 30 MiB.
  const std::string huge(std::size_t{10} * 1024 * 1024, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty token", ""},
      {"empty segments", ".."},
      {"two segments", header + "." + encode_json(good_claims())},
      {"four segments", make_token(kHS256, good_claims()) + ".x"},
      {"10 MB token", huge + "." + huge + "." + huge},
      {"padding", header + "=." + encode_json(good_claims()) + ".AAAA"},
      {"stray characters", header + ".e30*." + "AAAA"},
      {"invalid UTF-8", codec::base64url_encode("{\"alg\":\"HS256\xFF\"}", false) + "." +
                            encode_json(good_claims()) + ".AAAA"},
      {"nesting 10,000 deep", header + "." + deep_payload + ".AAAA"},
      {"number overflow",
       header + "." + codec::base64url_encode(R"({"exp":1e999999})", false) + ".AAAA"},
      {"signature not base64url", header + "." + encode_json(good_claims()) + ".!!"},
  };
  // Both entry points must refuse each token. The last row has a good header and payload, so
  // parse_account_id also minds the form of the signature, though it does not verify it.
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    EXPECT_NE(refusal("Bearer " + token), "") << name;
    EXPECT_THROW(Authenticator::parse_account_id(token), AuthenticationError) << name;
  }
}

TEST(AccountIdClaim, IsReadWithoutVerification) {
  // This token expired long ago and has the wrong key, yet its account ID is returned. The result
  // is what the sender claims, not proof of who sent it.
  const auto expired = with(good_claims(), "exp", 5);
  EXPECT_EQ(Authenticator::parse_account_id(make_token(kHS256, expired, "any other key")),
            "RQA-77");
  // The verifier refuses this unsigned form in the table above, but here it is read.
  EXPECT_EQ(Authenticator::parse_account_id(encode_json({{"alg", "none"}}) + "." +
                                            encode_json(good_claims()) + "."),
            "RQA-77");
  EXPECT_THAT(
      [] { Authenticator::parse_account_id(make_token(kHS256, without(good_claims(), "sub"))); },
      testing::ThrowsMessage<AuthenticationError>(
          testing::StrEq("Account ID missing from the Authorization header.")));
}

TEST(WebhookInterop, TokensFromAnIndependentImplementation) {
  if (!rqtest::python_has_module("jwt"))
    GTEST_SKIP() << "python3-jwt is not installed";
  rqtest::ScopedSettings settings("https://forms.example.com", kIssuer);
  rqtest::TempDir dir;
  // The script prints one line per case, the expected verdict and then the token. Neither contains
  // a space, so the loop below can split them with >>.
  const auto script = dir.write("tokens.py", R"(import os, time, jwt
key = os.environb[b"RQ_KEY"]
now = int(time.time())
good = {"iss": "forms.example.com", "sub": "RQA-9", "aud": "webhook",
        "iat": now, "nbf": now, "exp": now + 120}
def t(claims, alg="HS256", k=key):
    return jwt.encode(claims, k, algorithm=alg)
def drop(name):
    c = dict(good); del c[name]; return c
cases = [
    ("accept", t(good)), ("accept", t(good, "HS384")), ("accept", t(good, "HS512")),
    ("accept", t(dict(good, aud=["api", "webhook"]))),
    ("refuse", t(dict(good, exp=now - 60))), ("refuse", t(dict(good, nbf=now + 60))),
    ("refuse", t(good, k=b"wrong key")), ("refuse", t(dict(good, iss="evil.example.com"))),
    ("refuse", t(drop("nbf"))), ("refuse", t(drop("iat"))),
    ("refuse", jwt.encode(good, None, algorithm="none")),
]
for verdict, token in cases:
    print(verdict, token)
)");
  ::setenv("RQ_KEY", kWebhookKey, 1);
  // The script reads the key as raw bytes from the environment, so RQ_KEY has to be set before
  // this run. It is removed again straight afterwards.
  const auto result = rqtest::run_command(std::string(rqtest::kPython) + " " + script.string());
  ::unsetenv("RQ_KEY");
  // Stops here if the script failed, since its output would then hold error text that the loop
  // would take for tokens.
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // No clock is passed, because the script stamps its tokens with the current time. Its refused
  // times are 60 seconds out, well past the five seconds allowed.
  WebhookAuthenticator verifier(kWebhookKey);
  std::istringstream lines(result.output);
  std::string verdict, token;
  int seen = 0;
  while (lines >> verdict >> token) {
    ++seen;
    if (verdict == "accept") {
      EXPECT_EQ(verifier.verify_request("Bearer " + token)["sub"], "RQA-9") << token;
    } else {
      EXPECT_THROW(verifier.verify_request("Bearer " + token), AuthenticationError) << token;
    }
  }
  // The script lists eleven cases. Without this count, empty output would pass with nothing
  // checked.
  EXPECT_EQ(seen, 11);
}
