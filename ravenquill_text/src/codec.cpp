/*
 * Implements the hashing, HMAC, random and text encoding primitives, with OpenSSL doing the
 * cryptography. HMAC calls go through a small cache of keyed contexts held by each thread, on top
 * of one implementation shared by the process. The percent encoders share a single escaping
 * routine and differ only in the bytes they keep and in how they treat a space. Both UTF-8
 * functions walk their input with the same sequence check. Failures of the crypto library become
 * std::runtime_error, while malformed base64url gives an empty optional.
 */
#include "ravenquill_text/codec.hpp"

#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ravenquill::codec {

// The match is exact and case-sensitive, so "hs256" gives nothing.
std::optional<HashAlgorithm> jws_hmac_hash(std::string_view algorithm) noexcept {
  if (algorithm == "HS256")
    return HashAlgorithm::sha256;
  if (algorithm == "HS384")
    return HashAlgorithm::sha384;
  if (algorithm == "HS512")
    return HashAlgorithm::sha512;
  return std::nullopt;
}
namespace {

const char* digest_name(HashAlgorithm algorithm) noexcept {
  switch (algorithm) {
  case HashAlgorithm::sha256:
    return "SHA256";
  case HashAlgorithm::sha384:
    return "SHA384";
  case HashAlgorithm::sha512:
    return "SHA512";
  }
  // Reached only by a value outside the enumeration. digest_size falls back to the length of the
  // same hash, so the two stay in step.
  return "SHA256";
}

struct MacDeleter {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextDeleter>;

// Fetching the HMAC implementation is the costly part of a one-shot HMAC in OpenSSL 3, so it
// is done once per process; contexts made from it are per call and thread-safe.
EVP_MAC* hmac_implementation() {
  // Initialisation of a local static is thread-safe and happens once. If the fetch fails, the null
  // pointer stays, and each later call throws as well.
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  if (!mac)
    throw std::runtime_error("HMAC is not available from the crypto library");
  return mac.get();
}

constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its six-bit value: 'A' to 0, '-' to 62, '_' to 63. Everything else is -1, '='
// included, which is how padding gets refused. The entries must be signed for that marker.
constexpr std::array<signed char, 256> make_base64url_table() {
  std::array<signed char, 256> table{};
  for (auto& entry : table)
    entry = -1;
  for (std::size_t i = 0; i < kBase64UrlAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kBase64UrlAlphabet[i])] = static_cast<signed char>(i);
  return table;
}
constexpr auto kBase64UrlTable = make_base64url_table();

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Which bytes an escaping leaves as they are.
using ByteSet = std::array<bool, 256>;

// Letters, digits and the marks of each list.
constexpr ByteSet make_byte_set(std::string_view marks, std::string_view more_marks = {}) {
  ByteSet set{};
  // Spelled-out ranges instead of isalnum keep the set independent of the locale and let it be
  // built at compile time.
  for (int c = 0; c < 256; ++c)
    set[static_cast<std::size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (const std::string_view list : {marks, more_marks})
    for (const char mark : list)
      set[static_cast<unsigned char>(mark)] = true;
  return set;
}

constexpr ByteSet kFormKeeps = make_byte_set("-._~");                        // RFC 3986
constexpr ByteSet kRfc2396Keeps = make_byte_set("-_.", RFC2396_OTHER_MARKS); // RFC 2396

// Escapes every byte outside `keeps` as %XX; a space as "+" when `plus_for_space`. Writes into
// the string's own buffer, sized for the worst case, since this runs for every URL parameter.
void append_escaped(std::string& out, std::string_view text, const ByteSet& keeps,
                    bool plus_for_space) {
  const std::size_t start = out.size();
  // Worst case is three characters for each byte. Resizing may move the buffer, so `text` must not
  // point into `out`. For a form, "a é" is 4 bytes: 12 are set aside and 8 used, "a+%C3%A9".
  out.resize(start + text.size() * 3);
  char* write = out.data() + start;
  for (const char ch : text) {
    // Bytes from 0x80 up may be negative as char. The conversion keeps them valid as an index and
    // gives the right hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (keeps[c]) {
      *write++ = ch;
    } else if (plus_for_space && c == ' ') {
      *write++ = '+';
    } else {
      *write++ = '%';
      *write++ = kHexDigits[c >> 4];
      *write++ = kHexDigits[c & 0xF];
    }
  }
  // Cuts off the unused part of the worst-case space.
  out.resize(static_cast<std::size_t>(write - out.data()));
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when ill-formed.
std::size_t utf8_sequence_length(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte without a check, so `text` must not be empty. Both callers loop only
  // while bytes remain.
  const unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Like the
  // continuation bytes 0x80 to 0xBF, they end in the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0; // no overlong forms
    if (lead == 0xED)
      high = 0x9F; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // Below 0x90 the sequence would encode a code point under U+10000, which has a shorter form.
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F; // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of the later bytes, which would otherwise run past the end of a
  // truncated sequence.
  if (text.size() < length)
    return 0;
  if (byte(1) < low || byte(1) > high)
    return 0;
  // Only the second byte has a range that depends on the lead; the others may be any continuation
  // byte.
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF)
      return 0;
  return length;
}

} // namespace

std::string hex_digest(Digest digest, std::string_view bytes) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* type = digest == Digest::sha1 ? EVP_sha1() : EVP_sha256();
  if (EVP_Digest(bytes.data(), bytes.size(), raw, &length, type, nullptr) != 1)
    throw std::runtime_error("the digest could not be computed");
  // Two digits for each byte, high half first: 0xAF becomes "af".
  std::string hex(std::size_t{length} * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[std::size_t{2} * i] = "0123456789abcdef"[raw[i] >> 4];
    hex[std::size_t{2} * i + 1] = "0123456789abcdef"[raw[i] & 0xF];
  }
  return hex;
}

// hmac() sizes its output with this and then requires OpenSSL to have written exactly that many
// bytes.
std::size_t digest_size(HashAlgorithm algorithm) noexcept {
  switch (algorithm) {
  case HashAlgorithm::sha256:
    return 32;
  case HashAlgorithm::sha384:
    return 48;
  case HashAlgorithm::sha512:
    return 64;
  }
  return 32;
}

namespace {

// Makes a context that has its digest and key set and is ready for a message. The digest name
// points to a string literal, so it stays valid for as long as OpenSSL may read it.
MacContext new_keyed_context(HashAlgorithm algorithm, std::string_view key) {
  MacContext ctx{EVP_MAC_CTX_new(hmac_implementation())};
  if (!ctx)
    throw std::runtime_error("HMAC context could not be created");
  // OpenSSL only reads the digest name; its parameter API just lacks a const overload.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(digest_name(algorithm)), 0),
      OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even when the length is 0.
  static const unsigned char empty_key = 0;
  // A default string_view has a null data pointer, so an empty key is given the address of this
  // dummy byte together with length 0.
  const auto* key_bytes =
      key.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1)
    throw std::runtime_error("HMAC key could not be set");
  return ctx;
}

// Setting up a keyed context (digest lookup, key pads) costs more than hashing a short
// message, and callers sign many messages with one key. So each thread keeps its most recently
// used keyed contexts and restarts them with the same key; the keys are wiped when evicted.
class KeyedContextCache {
public:
  // Returns a context ready for a new message. The cache keeps ownership, and a later miss may
  // replace the context, so the caller must finish with it before asking again.
  EVP_MAC_CTX* get(HashAlgorithm algorithm, std::string_view key) {
    for (auto& entry : entries_) {
      if (entry.ctx && entry.algorithm == algorithm && entry.key == key) {
        // Init without a key or parameters restarts the MAC with those already set. It also
        // discards whatever an earlier failed computation left behind.
        if (EVP_MAC_init(entry.ctx.get(), nullptr, 0, nullptr) != 1)
          throw std::runtime_error("HMAC context could not be restarted");
        return entry.ctx.get();
      }
    }
    Entry& slot = entries_[next_];
    // Slots are replaced in turn, and a hit does not change the order. With four slots, the fifth
    // different key evicts the first one stored, however often it was used.
    next_ = (next_ + 1) % entries_.size();
    // Emptying the slot first matters if making the new context throws: the slot then has no
    // context, and the lookup above passes over it.
    slot.wipe();
    slot.ctx = new_keyed_context(algorithm, key);
    slot.algorithm = algorithm;
    slot.key.assign(key);
    return slot.ctx.get();
  }

private:
  struct Entry {
    MacContext ctx;
    HashAlgorithm algorithm = HashAlgorithm::sha256;
    std::string key;
    void wipe() {
      // The wipe must precede clear(), which only sets the length to 0 and leaves the characters
      // in memory. OPENSSL_cleanse is used because a compiler may drop an ordinary memset whose
      // result is never read.
      OPENSSL_cleanse(key.data(), key.size());
      key.clear();
      ctx.reset();
    }
    // Wipes the keys still cached when a thread ends, since the cache lives in thread-local
    // storage.
    ~Entry() { wipe(); }
  };
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

} // namespace

std::string hmac(HashAlgorithm algorithm, std::string_view key, std::string_view message) {
  // One cache for each thread means no lock is needed and no context is ever used by two threads
  // at once.
  thread_local KeyedContextCache contexts;
  EVP_MAC_CTX* ctx = contexts.get(algorithm, key);
  std::string out(digest_size(algorithm), '\0');
  std::size_t written = 0;
  if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1 ||
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &written, out.size()) != 1 ||
      written != out.size())
    throw std::runtime_error("HMAC computation failed");
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // Strings of unequal length answer false right away, so CRYPTO_memcmp is only given ranges of
  // the same size.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string secure_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A failing source ends in an exception, so the zero-filled string is never returned as if it
  // were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the secure random source failed");
  return out;
}

std::string base64url_encode(std::string_view bytes, bool padded) {
  std::string out;
  // Rounded up to whole groups of four, the padded length: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Three bytes form 24 bits, written as four groups of six from the top. "Man" is 0x4D616E and
  // becomes "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64UrlAlphabet[(v >> 18) & 63];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
    out += kBase64UrlAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // The last group is filled up with zero bits, which the decoder insists on. "M" gives "TQ", or
  // "TQ==" when padded, and "Ma" gives "TWE" or "TWE=".
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += kBase64UrlAlphabet[(v >> 18) & 63];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    if (padded)
      out += "==";
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kBase64UrlAlphabet[(v >> 18) & 63];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
    if (padded)
      out += '=';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single character beyond whole groups of four holds 6 bits, too few for a byte, so no encoder
  // produces such a length.
  if (text.size() % 4 == 1)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Old bits are never masked out: they shift off the top, which is well defined for unsigned.
  // Only the lowest `bits` bits are still waiting for output.
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    // The table holds -1 for bytes outside the alphabet.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse,cert-str34-c)
    const int v = kBase64UrlTable[static_cast<unsigned char>(c)];
    if (v < 0)
      return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    // At most 6 bits are left over after a byte is taken, so one character never completes two.
    // After "TQ" four zero bits remain and "M" is returned; "TR" leaves 0001 and is refused below.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, so that every byte string has exactly one encoding.
  if ((buffer & ((1u << bits) - 1)) != 0)
    return std::nullopt;
  return out;
}

void append_form_encoded(std::string& out, std::string_view text) {
  append_escaped(out, text, kFormKeeps, true);
}

std::string form_encode(std::string_view text) {
  std::string out;
  // A guess that some characters need escaping. append_escaped still grows the string to its worst
  // case when that is larger.
  out.reserve(text.size() + text.size() / 2);
  append_form_encoded(out, text);
  return out;
}

std::string path_segment_encode(std::string_view text) {
  std::string out;
  // Keeps the same bytes as a form but writes a space as "%20", because "+" is a literal plus in a
  // path: "a b/c" becomes "a%20b%2Fc".
  append_escaped(out, text, kFormKeeps, false);
  return out;
}

void append_rfc2396_encoded(std::string& out, std::string_view text) {
  append_escaped(out, text, kRfc2396Keeps, false);
}

std::string rfc2396_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  append_rfc2396_encoded(out, text);
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    // The length is never larger than what remains, so the loop moves forward and ends. Empty text
    // counts as valid.
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0)
      return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte and tries again, so a broken sequence may give several replacement
      // characters: the cut-off pair E2 82 gives two. Each takes three bytes, so the result can be
      // longer than the input.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

} // namespace ravenquill::codec
