#pragma once
// Low-level encodings and primitives: the project's shared text toolkit, used by the client
// library's areas and by the sandbox, which checks the wire formats with its own code on top of
// these.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ravenquill::codec {

enum class HashAlgorithm { sha256, sha384, sha512 };

// The hash of a JWS HMAC algorithm name ("HS256", "HS384", "HS512"), or nothing for any other.
std::optional<HashAlgorithm> jws_hmac_hash(std::string_view algorithm) noexcept;

// Digest length in bytes.
std::size_t digest_size(HashAlgorithm algorithm) noexcept;

// HMAC (RFC 2104) of `message` keyed with `key`; the raw digest bytes.
std::string hmac(HashAlgorithm algorithm, std::string_view key, std::string_view message);

// Plain digests, as checksums of values and files.
enum class Digest { sha1, sha256 };

// The digest of `bytes` as lower-case hexadecimal digits (40 for SHA-1, 64 for SHA-256).
std::string hex_digest(Digest digest, std::string_view bytes);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// `count` bytes from the operating system's secure random source.
std::string secure_random_bytes(std::size_t count);

// base64url (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes, bool padded);
// Strict decoding: only the base64url alphabet; no padding; no bits left over in the last
// character. Returns nullopt for anything else.
std::optional<std::string> base64url_decode(std::string_view text);

// application/x-www-form-urlencoded: RFC 3986 unreserved characters stay, a space becomes "+",
// every other byte "%XX" with upper-case hex.
std::string form_encode(std::string_view text);
void append_form_encoded(std::string& out, std::string_view text);

// One URL path segment: RFC 3986 unreserved characters stay, every other byte "%XX" (a space
// included), so the text can add no segment, query or fragment of its own.
std::string path_segment_encode(std::string_view text);

// The marks RFC 2396 leaves unescaped besides letters, digits and "-_.".
inline constexpr std::string_view RFC2396_OTHER_MARKS = "!~*'()";
// RFC 2396 escaping: letters, digits, "-_." and RFC2396_OTHER_MARKS stay, every other byte "%XX".
std::string rfc2396_encode(std::string_view text);
void append_rfc2396_encoded(std::string& out, std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;
// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

} // namespace ravenquill::codec
