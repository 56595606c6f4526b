#pragma once
// The settings every command line shares (--account-id, --service-url) and a line of advice
// for the service's usual refusals.

#include <exception>
#include <optional>
#include <string>

namespace ravenquill::command_line {

// The account ID trimmed; UsageError saying what one looks like when it is not one.
std::string checked_account_id(const std::string& account_id);

// Points the library at another service address (a local sandbox, say); UsageError naming
// --service-url when the address is refused. Empty: the default service.
void use_service_url(const std::string& service_url);

// A line of advice for a refused key or account (401) and a service that did not answer;
// nothing for other errors, whose advice depends on the program.
std::optional<std::string> service_advice(const std::exception& error,
                                          const std::string& account_id);

} // namespace ravenquill::command_line
