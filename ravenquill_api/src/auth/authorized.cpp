#include "http/authorized.hpp"

#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/errors.hpp"

namespace ravenquill::detail {

APIAuthenticator& authenticator_of(const std::shared_ptr<APIAuthenticator>& authenticator,
                                   std::string_view missing) {
  if (!authenticator)
    throw APIError(std::string(missing));
  return *authenticator;
}

Reply entry_request(const FormEntry& entry, std::string_view method, const std::string& url,
                    RequestOptions options) {
  return authorized_request(authenticator_of(entry.authenticator(), kAuthenticatorNotSet), method,
                            url, std::move(options));
}

} // namespace ravenquill::detail
