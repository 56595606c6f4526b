#pragma once
// Calls made on behalf of an account: every operation takes its authenticator here, so that a
// missing one is refused in one way, before any request.

#include <memory>
#include <string>
#include <string_view>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/request.hpp"

namespace ravenquill {

class FormEntry;

namespace detail {

// For the class-level operations, which take an authenticator as an argument.
inline constexpr std::string_view kAuthenticatorRequired =
    "An APIAuthenticator object is required.";
// For an entry's own calls, which use the authenticator the entry holds.
inline constexpr std::string_view kAuthenticatorNotSet = "API Authenticator isn't set.";

// The authenticator; APIError `missing` when there is none.
APIAuthenticator& authenticator_of(const std::shared_ptr<APIAuthenticator>& authenticator,
                                   std::string_view missing);

// authorized_request with the entry's authenticator (APIError "API Authenticator isn't set."
// without one).
Reply entry_request(const FormEntry& entry, std::string_view method, const std::string& url,
                    RequestOptions options = {});

} // namespace detail
} // namespace ravenquill
