/*
 * Turns a failed command's exception into what the user reads: the error's own text, then at most
 * one line of advice. print_error asks advice_for, which tries the advice shared by the command
 * line tools first and then the cases particular to entries, told apart by the HTTP status and the
 * words of the service's message. The first case that fits wins, so the narrower ones have to
 * stand before the wider.
 */
#include "error_advice.hpp"

#include <iostream>

#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_command_line/service_errors.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli {

std::optional<std::string> advice_for(const std::exception& error, const Arguments& arguments,
                                      const std::string& subject) {
  if (auto advice = command_line::service_advice(error, arguments.account_id))
    return advice;
  if (const auto* refused = dynamic_cast<const APIRequestError*>(&error)) {
    // Lower case lets "Form" and "form" match alike; an answer without text becomes an empty
    // string, which matches no word below.
    const std::string text = unicode::to_lower(refused->text().value_or(""));
    // This has to come before the plain 404 below, which would call a mistyped form ID an entry's
    // reference number.
    if (refused->status() == 404 && text.find("form") != std::string::npos)
      return "No form '" + subject + "' in account " + arguments.account_id +
             ": check the form ID.";
    if (refused->status() == 404 && !subject.empty())
      return "No entry " + subject + " in account " + arguments.account_id +
             ": check the reference number.";
    if (const int status = refused->status(); is_passing_status(status))
      return "The service could not answer just now (" + std::to_string(status) + "), even after " +
             std::to_string(arguments.retries) + (arguments.retries == 1 ? " retry" : " retries") +
             ": try again later, or allow more with --retries N.";
    if (text.find("time zone") != std::string::npos)
      return "Time zones are named as in the tz database, e.g. Europe/Paris or UTC: check "
             "--timezone.";
  }
  return std::nullopt;
}

void print_error(const std::exception& error, const Arguments& arguments,
                 const std::string& subject) {
  std::cerr << "Error: " << error.what() << "\n";
  if (const auto advice = advice_for(error, arguments, subject))
    std::cerr << *advice << "\n";
  std::cerr << std::flush;
}

} // namespace ravenquill::entries_cli
