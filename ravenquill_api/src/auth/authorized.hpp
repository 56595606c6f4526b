#pragma once
// Calls made on behalf of an account. An authenticator reaches an operation in one of two ways,
// and a missing one is refused before any request with the message the service's documentation
// gives for that way; these are the only places that say it.

#include <memory>
#include <string>
#include <string_view>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/request.hpp"

namespace ravenquill::detail {

// The authenticator given as an argument (a class-level operation, a form, a pre-filled form);
// APIError "An APIAuthenticator object is required." when there is none.
APIAuthenticator& given_authenticator(const std::shared_ptr<APIAuthenticator>& authenticator);

// The authenticator an entry or a sequence holds; APIError "API Authenticator isn't set." when
// there is none.
APIAuthenticator& held_authenticator(const std::shared_ptr<APIAuthenticator>& authenticator);

// authorized_request with a held authenticator (refused as held_authenticator refuses).
Reply held_request(const std::shared_ptr<APIAuthenticator>& authenticator, std::string_view method,
                   const std::string& url, RequestOptions options = {});

} // namespace ravenquill::detail
