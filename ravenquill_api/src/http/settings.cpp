/*
 * Keeps the service's base URL and issuer for the whole process and builds request URLs from them.
 * New settings are validated first and then swapped in under a mutex, while readers take a copy
 * under the same mutex, so they never see a half-written pair. URL building starts from such a
 * copy and fills the slots of a path template. Plain http is accepted only for loopback hosts,
 * which are recognised by their text, without a name lookup.
 */
#include "ravenquill_api/settings.hpp"

#include "ravenquill_text/unicode.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#ifndef RAVENQUILL_DEFAULT_SERVICE_URL
#define RAVENQUILL_DEFAULT_SERVICE_URL "https://ravenquill.com"
#endif
#ifndef RAVENQUILL_DEFAULT_SERVICE_ISSUER
#define RAVENQUILL_DEFAULT_SERVICE_ISSUER "ravenquill.com"
#endif

namespace ravenquill {
namespace {

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to the shared state, so the caller must hold settings_mutex() for as long as
// it uses it.
ServiceSettings& current_settings() {
  static ServiceSettings current = default_settings();
  return current;
}

// Empty text fails, unlike with std::all_of, so a missing port or octet is refused. Taking each
// character as unsigned char keeps the value in the range the ctype predicates accept.
bool all_of(std::string_view text, int (*predicate)(int)) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [&](unsigned char c) { return predicate(c) != 0; });
}

bool is_ipv4_loopback(std::string_view host) {
  // 127.0.0.0/8 written as four decimal octets.
  int octets = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view octet = host.substr(start, dot - start);
    // The length test runs before std::stoi, so a long run of digits cannot make it throw out of
    // range.
    if (!all_of(octet, ::isdigit) || octet.size() > 3 || std::stoi(std::string(octet)) > 255)
      return false;
    if (octets == 0 && octet != "127")
      return false;
    ++octets;
    // After the last octet this steps past the end and stops the loop. A trailing dot leaves start
    // equal to the size, so one more, empty octet is read and refused. "127.1" ends with 2 octets
    // and fails the count.
    start = dot + 1;
  }
  return octets == 4;
}

bool is_valid_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

[[noreturn]] void refuse(std::string_view base_url, std::string_view why) {
  throw std::invalid_argument("Invalid service base URL \"" + std::string(base_url) +
                              "\": " + std::string(why));
}

} // namespace

ServiceSettings default_settings() {
  return {RAVENQUILL_DEFAULT_SERVICE_URL, RAVENQUILL_DEFAULT_SERVICE_ISSUER};
}

ServiceSettings settings() {
  const std::lock_guard lock(settings_mutex());
  return current_settings();
}

std::string validate_base_url(std::string_view base_url) {
  std::string_view rest = base_url;
  // Only one slash is dropped; a second one stays in the authority and is refused below as a path.
  if (rest.ends_with('/'))
    rest.remove_suffix(1);
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos)
    refuse(base_url, "it must start with https://");
  const std::string scheme = unicode::to_lower_ascii(rest.substr(0, scheme_end));
  const std::string_view authority = rest.substr(scheme_end + 3);
  if (authority.find_first_of("/?#@\\ ") != std::string_view::npos)
    refuse(base_url, "it must be the scheme and host only, with no path, query or user name");

  std::string_view host = authority;
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  // A colon counts as the port's only after any closing bracket: "[::1]:8080" splits into "[::1]"
  // and 8080, while "[::1]" has its last colon inside the brackets and no port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = authority.substr(colon + 1);
    if (!all_of(port, ::isdigit) || port.size() > 5 || std::stoi(std::string(port)) > 65535)
      refuse(base_url, "the port must be a number up to 65535");
    host = authority.substr(0, colon);
  }
  if (!is_valid_host(host))
    refuse(base_url, "the host name is missing or malformed");
  if (scheme == "http") {
    if (!is_loopback_host(host))
      refuse(base_url, "plain http:// is allowed only for a loopback host; use https://");
  } else if (scheme != "https") {
    refuse(base_url, "it must start with https://");
  }
  return std::string(rest);
}

void configure(ServiceSettings new_settings) {
  // Runs before the lock is taken, so a refused URL throws with the current settings untouched.
  // The stored form has no trailing slash.
  new_settings.base_url = validate_base_url(new_settings.base_url);
  if (new_settings.issuer.empty())
    throw std::invalid_argument("Invalid service issuer: it must not be empty");
  const std::lock_guard lock(settings_mutex());
  current_settings() = std::move(new_settings);
}

std::string service_url(std::string_view path_template,
                        std::initializer_list<std::string_view> values) {
  std::string url = settings().base_url;
  auto value = values.begin();
  std::size_t pos = 0;
  while (true) {
    const std::size_t slot = path_template.find("{}", pos);
    // When the values run out, the rest of the template is copied as it stands, including any "{}"
    // left; surplus values are ignored.
    if (slot == std::string_view::npos || value == values.end()) {
      url.append(path_template.substr(pos));
      break;
    }
    url.append(path_template.substr(pos, slot - pos));
    // Values go in unescaped, so an outside ID needs url_segment first. The search resumes in the
    // template, so a "{}" inside a value is not filled.
    url.append(*value++);
    pos = slot + 2;
  }
  return url;
}

// The IPv6 form must keep its brackets, as validate_base_url passes it; a bare "::1" does not
// match.
bool is_loopback_host(std::string_view host) {
  return unicode::to_lower_ascii(host) == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
}

} // namespace ravenquill
