// Writes the first page of a form's entries submitted since a date as CSV on standard output,
// one column per field, with the request gate's retries on: a busy or restarting service is
// waited for instead of ending the export.
//
//   export RAVENQUILL_API_KEY=...
//   export_page SERVICE_URL ACCOUNT_ID FORM_ID FROM_DATE > entries.csv
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ranges>
#include <stdexcept>
#include <string>

#include <ravenquill_api/ravenquill_api.hpp>

namespace {

// A CSV cell: quoted when it holds a comma, a quote or a line break.
std::string cell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos)
    return text;
  std::string quoted = "\"";
  for (const char c : text)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

} // namespace

int main(int argc, char** argv) try {
  if (argc != 5) {
    std::cerr << "usage: export_page SERVICE_URL ACCOUNT_ID FORM_ID FROM_DATE\n";
    return 2;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* api_key = std::getenv("RAVENQUILL_API_KEY");
  if (api_key == nullptr)
    throw std::runtime_error("set RAVENQUILL_API_KEY");
  ravenquill::configure({argv[1], ravenquill::default_settings().issuer});
  auto auth = std::make_shared<ravenquill::APIAuthenticator>(argv[2], api_key);

  // [export]
  ravenquill::RetryPolicy retries;
  retries.max_retries = 4; // waits of 0.5, 1, 2 and 4 s at most, or what Retry-After says
  ravenquill::request().set_retries(retries);

  auto entries = ravenquill::FormEntry::search_by_dates(auth, argv[3], std::string(argv[4]));
  bool header_written = false;
  for (const auto& entry : entries | std::views::take(ravenquill::FormEntry::API_RESP_LIMIT)) {
    const auto fields = entry->fields(); // the same structure for every entry of the form
    if (!header_written) {
      std::cout << "reference_number,date_submitted";
      for (const auto& field : fields)
        std::cout << "," << cell(field->name());
      std::cout << "\n";
      header_written = true;
    }
    std::cout << cell(entry->reference_number().value_or("")) << ","
              << entry->date_submitted()->to_string();
    for (const auto& field : fields)
      std::cout << "," << cell(ravenquill::text_form(field->value()));
    std::cout << "\n";
  }
  // [export]
  return 0;
} catch (const std::exception& error) {
  std::cerr << "export_page: " << error.what() << "\n";
  return 1;
}
