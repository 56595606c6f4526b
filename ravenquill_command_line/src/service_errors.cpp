/*
 * Turns the library's exceptions into messages that name the option to change: a bad account ID or
 * address becomes a UsageError, a failed request a line of advice.
 */
#include "ravenquill_command_line/service_errors.hpp"

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_command_line/keys.hpp"
#include "ravenquill_command_line/usage_error.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::command_line {

std::string checked_account_id(const std::string& account_id) {
  std::string id = trimmed(account_id);
  // Tested after trimming, so an ID of spaces counts as missing.
  if (id.empty())
    throw UsageError{"--account-id is required"};
  try {
    APIAuthenticator::validate_account_id(id);
  } catch (const AuthenticationError& error) {
    throw UsageError{std::string(error.what()) +
                     "\nAn account ID is \"RQA-\" followed by digits, e.g. RQA-123456."};
  }
  return id;
}

void use_service_url(const std::string& service_url) {
  if (service_url.empty())
    return;
  try {
    // Only the address changes; the issuer stays the default one.
    configure({service_url, default_settings().issuer});
  } catch (const std::exception& error) {
    throw UsageError{std::string("--service-url: ") + error.what()};
  }
}

std::optional<std::string> service_advice(const std::exception& error,
                                          const std::string& account_id) {
  if (const auto* refused = dynamic_cast<const APIRequestError*>(&error);
      refused != nullptr && refused->status() == 401) {
    const std::string text = unicode::to_lower(refused->text().value_or(""));
    // The reply's wording decides: "Unknown Account" blames the account ID, while a 401 without
    // text falls through to the key.
    if (text.find("account") != std::string::npos)
      return "The account ID " + account_id +
             " was not accepted: check --account-id and that the API key is this account's.";
    return "The API key was not accepted: check RAVENQUILL_API_KEY and the account ID.";
  }
  // settings() gives the address in force, including one set by use_service_url.
  if (dynamic_cast<const TransportError*>(&error) != nullptr)
    return "The service did not answer at " + settings().base_url +
           ": check the network, or --service-url.";
  return std::nullopt;
}

} // namespace ravenquill::command_line
