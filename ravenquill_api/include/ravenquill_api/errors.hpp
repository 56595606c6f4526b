#pragma once
/// @file
/// The library's error types. Failures the library detects itself are APIError and its kinds;
/// a request that gets no reply at all is a TransportError, deliberately not an APIError.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace ravenquill {

class APIError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class AuthenticationError : public APIError {
public:
  using APIError::APIError;
};

/// A reply whose status is anything but 200.
class APIRequestError : public APIError {
public:
  /// The error for a reply with `status`: what the reply said as text (its `message` member,
  /// or its body), and its body as JSON when it was JSON.
  APIRequestError(const std::string& message, int status, std::optional<std::string> text = {},
                  std::optional<nlohmann::ordered_json> json = {});

  /// The reply's HTTP status.
  int status() const noexcept { return status_; }
  /// What the reply said, as text.
  const std::optional<std::string>& text() const noexcept { return text_; }
  /// The reply's body, when it was JSON.
  const std::optional<nlohmann::ordered_json>& json() const noexcept { return json_; }

private:
  int status_;
  std::optional<std::string> text_;
  std::optional<nlohmann::ordered_json> json_;
};

/// No reply at all: no connection, name resolution failure, TLS failure, time-out.
class TransportError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// An operation a base class leaves to its kinds, or one not offered yet.
class NotImplementedError : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

/// A value of the wrong shape, e.g. a reply that is not the JSON structure expected.
class TypeError : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

} // namespace ravenquill
