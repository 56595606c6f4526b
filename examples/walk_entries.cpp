// Walks entries page by page, and stops early: the latest three entries of the account (one
// page asked for), then the first five of a form's entries submitted since a date.
//
//   export RAVENQUILL_API_KEY=...
//   walk_entries SERVICE_URL ACCOUNT_ID FORM_ID FROM_DATE
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ranges>
#include <stdexcept>
#include <string>

#include <ravenquill_api/ravenquill_api.hpp>

int main(int argc, char** argv) try {
  if (argc != 5) {
    std::cerr << "usage: walk_entries SERVICE_URL ACCOUNT_ID FORM_ID FROM_DATE\n";
    return 2;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* api_key = std::getenv("RAVENQUILL_API_KEY");
  if (api_key == nullptr)
    throw std::runtime_error("set RAVENQUILL_API_KEY");
  ravenquill::configure({argv[1], ravenquill::default_settings().issuer});
  auto auth = std::make_shared<ravenquill::APIAuthenticator>(argv[2], api_key);

  // [walk]
  // A sequence asks for a page only when the walk needs an entry past the last one fetched.
  for (const auto& entry : ravenquill::FormEntry::search(auth, "latest") | std::views::take(3))
    std::cout << "latest\t" << entry->reference_number().value_or("?") << "\n";

  const std::string from = argv[4]; // "YYYY-MM-DD"
  for (const auto& entry :
       ravenquill::FormEntry::search_by_dates(auth, argv[3], from) | std::views::take(5))
    std::cout << "since " << from << "\t" << entry->reference_number().value_or("?") << "\t"
              << entry->date_submitted()->to_string() << "\n";
  // [walk]
  return 0;
} catch (const std::exception& error) {
  std::cerr << "walk_entries: " << error.what() << "\n";
  return 1;
}
