/*
 * Checks the codec functions against fixed inputs and expected bytes: base64url, HMAC,
 * constant-time comparison, percent-encoding, UTF-8 repair and random bytes. Tables pair each
 * input with its exact results, so a change in alphabet, padding, escaping or strictness shows up
 * as a differing string. The last test calls HMAC repeatedly with changing keys to show that
 * results do not depend on earlier calls.
 */
#include <gtest/gtest.h>

#include "ravenquill_text/codec.hpp"

namespace codec = ravenquill::codec;

TEST(Base64Url, EncodesWithAndWithoutPadding) {
  struct Case {
    std::string bytes, padded, bare;
  };
  // "f" is 01100110: 011001 gives Z, and the last two bits filled with zeros, 100000, give g. The
  // bytes fb ff bf split into 62, 63, 62, 63, the two values where this alphabet has - and _
  // instead of + and /.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bare);
    EXPECT_EQ(codec::base64url_encode(c.bytes, true), c.padded);
    EXPECT_EQ(codec::base64url_encode(c.bytes, false), c.bare);
    EXPECT_EQ(codec::base64url_decode(c.bare), c.bytes);
  }
}

TEST(Base64Url, DecodingIsStrict) {
  // Padding, the + and / of plain base64, white space and bytes beyond ASCII are refused. A lone
  // "Z" carries 6 bits, too few for a byte, and "Zh" ends in 100001, whose low four bits should be
  // zero.
  for (const char* bad :
       {"Zg==", "Zm8=", "Z", "Zh", "Zm9", "ab+c", "ab/c", "ab c", "ab\nc", "Zm9v\x80"}) {
    EXPECT_FALSE(codec::base64url_decode(bad).has_value()) << bad;
  }
  // "Zm9" decodes two bytes only when its unused low bits are zero; "Zm8" is canonical.
  EXPECT_EQ(codec::base64url_decode("Zm8"), "fo");
}

TEST(Hmac, MatchesRfc4231Vectors) {
  const std::string key(20, '\x0b');
  const std::string data = "Hi There";
  const auto hex = [](const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char shifted right would index before `digits`. The
    // byte b0 gives 11 and 0, so "b0".
    for (const unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  EXPECT_EQ(hex(codec::hmac(codec::HashAlgorithm::sha256, key, data)),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(codec::hmac(codec::HashAlgorithm::sha384, key, data)),
            "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
            "faea9ea9076ede7f4af152e8b2fa9cb6");
  EXPECT_EQ(hex(codec::hmac(codec::HashAlgorithm::sha512, key, data)),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
            "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854");
  EXPECT_EQ(codec::hmac(codec::HashAlgorithm::sha256, "", "").size(), 32u);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(codec::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(codec::constant_time_equal("abc", "abd"));
  // A matching prefix is not enough, so the lengths must count as well.
  EXPECT_FALSE(codec::constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(codec::constant_time_equal("", ""));
}

TEST(PercentEncoding, FormAndRfc2396DifferWhereTheyShould) {
  struct Case {
    std::string text, form, rfc2396;
  };
  // Form encoding turns a space into + and escapes !*'(), while the RFC 2396 form writes %20 and
  // leaves those marks alone. Both escape byte by byte with upper-case hex, so a two-byte letter
  // becomes two escapes.
  const Case cases[] = {
      {"a b", "a+b", "a%20b"},
      {"!*'()", "%21%2A%27%28%29", "!*'()"},
      {"-._~", "-._~", "-._~"},
      {"/+&=%", "%2F%2B%26%3D%25", "%2F%2B%26%3D%25"},
      {"n\xC3\xA9", "n%C3%A9", "n%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codec::form_encode(c.text), c.form) << c.text;
    EXPECT_EQ(codec::rfc2396_encode(c.text), c.rfc2396) << c.text;
  }
}

TEST(Utf8, ValidatesAndReplacesIllFormedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // Each byte of an ill-formed sequence gets its own replacement character: the truncated E3 80
  // gives two, not one. F4 90 80 80 would be U+110000, just past the last code point, and gives
  // four.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80", true, "\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a" + replacement + "z"},
      {"\xC0\xAF", false, replacement + replacement},                   // overlong "/"
      {"\xED\xA0\x80", false, replacement + replacement + replacement}, // surrogate
      {"\xE3\x80", false, replacement + replacement},                   // truncated
      {"\xF4\x90\x80\x80", false, replacement + replacement + replacement + replacement},
  };
  for (const auto& c : cases) {
    // Printed with escapes, since some of these bytes are not valid text for a test log.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(codec::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(codec::decode_utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(SecureRandom, GivesTheCountAskedFor) {
  EXPECT_EQ(codec::secure_random_bytes(32).size(), 32u);
  EXPECT_NE(codec::secure_random_bytes(32), codec::secure_random_bytes(32));
}

TEST(Hmac, KeepsKeysApartWhenManyAreInUse) {
  // More keys than a thread keeps ready, used twice over: every result must match the first.
  std::vector<std::string> first;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 6; ++k) {
      const std::string key = "key-" + std::to_string(k);
      // Even k uses SHA-256 and odd k SHA-384, so both the key and the algorithm change from one
      // call to the next.
      const auto algorithm = k % 2 ? codec::HashAlgorithm::sha384 : codec::HashAlgorithm::sha256;
      const std::string mac = codec::hmac(algorithm, key, "message");
      if (round == 0)
        first.push_back(mac);
      else
        EXPECT_EQ(mac, first[static_cast<std::size_t>(k)]) << key;
    }
  }
  for (std::size_t i = 1; i < first.size(); ++i)
    EXPECT_NE(first[i], first[i - 1]);
  // Goes back to the first key straight after key-5, so a result left over from the last key would
  // show.
  EXPECT_EQ(codec::hmac(codec::HashAlgorithm::sha256, "key-0", "message"), first[0]);
}
