// Fetches an entry and amends one of its fields. A copy of the entry fetched before the change
// then asks for the same change: the value it holds is stale, so the service refuses, and the
// refusal comes back as the outcome rather than as an error.
//
//   export RAVENQUILL_API_KEY=...
//   amend_entry SERVICE_URL ACCOUNT_ID REFERENCE_NUMBER FIELD_ID VALUE
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <ravenquill_api/ravenquill_api.hpp>

int main(int argc, char** argv) try {
  if (argc != 6) {
    std::cerr << "usage: amend_entry SERVICE_URL ACCOUNT_ID REFERENCE_NUMBER FIELD_ID VALUE\n";
    return 2;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* api_key = std::getenv("RAVENQUILL_API_KEY");
  if (api_key == nullptr)
    throw std::runtime_error("set RAVENQUILL_API_KEY");
  ravenquill::configure({argv[1], ravenquill::default_settings().issuer});
  auto auth = std::make_shared<ravenquill::APIAuthenticator>(argv[2], api_key);
  const std::string id_text = argv[4];
  // Field IDs are numbers or text, and the service tells them apart.
  const ravenquill::FieldId field_id = id_text.find_first_not_of("0123456789") == std::string::npos
                                           ? ravenquill::FieldId(std::int64_t{std::stoll(id_text)})
                                           : ravenquill::FieldId(id_text);
  const ravenquill::Value new_value(std::string{argv[5]});

  // [amend]
  auto entry = ravenquill::FormEntry::fetch(auth, argv[3]);
  auto earlier = ravenquill::FormEntry::fetch(auth, argv[3]); // a second copy, soon stale
  auto field = entry->field_by_id(field_id);
  std::cout << "before: " << ravenquill::text_form(field->value()) << "\n";
  if (const auto outcome = field->value(new_value); !outcome) {
    std::cout << "refused: " << outcome.code << ": " << outcome.message << "\n";
    return 1;
  }
  std::cout << "amended: " << ravenquill::text_form(field->value()) << "\n";

  // The copy still holds the old value: the service refuses a change made on top of it.
  const auto stale = earlier->field_by_id(field_id)->value(new_value);
  std::cout << (stale ? "accepted" : "refused: " + stale.code + ": " + stale.message) << "\n";
  // [amend]

  const auto again = ravenquill::FormEntry::fetch(auth, argv[3]);
  std::cout << "read back: " << ravenquill::text_form(again->field_by_id(field_id)->value())
            << "\n";
  return 0;
} catch (const std::exception& error) {
  std::cerr << "amend_entry: " << error.what() << "\n";
  return 1;
}
