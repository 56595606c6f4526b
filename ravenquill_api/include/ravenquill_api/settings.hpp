#pragma once
/// @file
/// The library's two settings: the service base URL and the service issuer.

#include <initializer_list>
#include <string>
#include <string_view>

namespace ravenquill {

/// Where the service is, and who issues its tokens.
struct ServiceSettings {
  /// "https://host" (optionally with a port), no path. Plain "http://" only for a loopback
  /// host, so that tokens and keys never cross a network in clear text.
  std::string base_url;
  /// The service's domain name: the issuer of every token, in both directions.
  std::string issuer;
};

/// The settings in force: the built-in ones until configure() is called.
ServiceSettings settings();

/// The built-in settings this library was compiled with.
ServiceSettings default_settings();

/// Replaces the settings for the whole process; meant to be called once, before the first
/// request. Throws std::invalid_argument for a base URL that is not https://host, a plain
/// http:// URL whose host is not loopback, or an empty issuer. A single trailing "/" is dropped.
void configure(ServiceSettings new_settings);

/// Whether a URL's host names this computer: "localhost", "[::1]", or 127.0.0.0/8 written as
/// four decimal numbers. Only such a host may be reached without TLS.
bool is_loopback_host(std::string_view host);

/// Throws std::invalid_argument unless `base_url` is acceptable as configure() describes;
/// returns it without a trailing "/".
std::string validate_base_url(std::string_view base_url);

/// The service base URL followed by `path_template`, whose "{}" placeholders are filled in
/// order with `values`, inserted as they are (no escaping).
std::string service_url(std::string_view path_template,
                        std::initializer_list<std::string_view> values = {});

} // namespace ravenquill
